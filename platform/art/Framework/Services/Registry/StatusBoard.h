#ifndef art_Framework_Services_Registry_StatusBoard_h
#define art_Framework_Services_Registry_StatusBoard_h

// Short lines of state that parts of a job publish for whoever shows the job to its crew (the
// web view's index shows them under "Status"): one line per topic, for example a live source's
// "Stream tcp://127.0.0.1:5556" with what it received and missed. Any thread may read; writers
// hold the lock only to swap a line, so the event thread never waits long.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace art {

  class StatusBoard
  {
  public:
    static StatusBoard& instance();

    // Sets the line of a topic; an empty text removes it.
    void set(std::string const& topic, std::string text);
    // Every line, by topic.
    std::vector<std::pair<std::string, std::string>> lines() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> lines_;
  };

}

#endif
