#ifndef trevan_dataquality_AlarmCommand_h
#define trevan_dataquality_AlarmCommand_h

// Runs the crew's alarm command for each alarm, on a thread of its own: the executable (an
// absolute path) with its fixed arguments, started directly (no shell, so nothing in an alarm
// can change what runs), the alarm as one line of JSON on its standard input, its output
// discarded, killed when it runs longer than the timeout. Alarms wait in a bounded queue;
// when the queue is full the alarm is dropped and counted. The event thread only queues.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevan::dataquality {

  struct AlarmCommandOptions
  {
    std::string executable; // absolute path of an executable file
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{ 10000 };
    std::size_t max_queued = 100;
  };

  class AlarmCommand
  {
  public:
    // What happened to one run of the command ("exit 0", "killed after 10 s", ...), for the
    // job's log; called on the command's thread.
    using Report = std::function<void(std::string const& what)>;

    // Throws std::invalid_argument when the executable is not an absolute path to an
    // executable file or the timeout is not positive.
    AlarmCommand(AlarmCommandOptions options, Report report = {});
    // Waits for the queued alarms, each still bounded by the timeout.
    ~AlarmCommand();
    AlarmCommand(AlarmCommand const&) = delete;
    AlarmCommand& operator=(AlarmCommand const&) = delete;

    // Queues one alarm (a JSON text); false when it was dropped because the queue is full.
    bool raise(std::string json);
    // Alarms dropped so far.
    std::size_t dropped() const;

  private:
    void work_();
    void run_one_(std::string const& json);

    AlarmCommandOptions options_;
    Report report_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread worker_;
  };

}

#endif
