/*
 * Keeps one process-wide map from topic to text behind a mutex; lines() returns a copy in topic
 * order, so readers hold no reference into the map.
 */
#include "art/Framework/Services/Registry/StatusBoard.h"

namespace art {

  StatusBoard& StatusBoard::instance()
  {
    static StatusBoard board;
    return board;
  }

  void StatusBoard::set(std::string const& topic, std::string text)
  {
    std::lock_guard lock{ mutex_ };
    if (text.empty())
      lines_.erase(topic);
    else
      lines_[topic] = std::move(text);
  }

  std::vector<std::pair<std::string, std::string>> StatusBoard::lines() const
  {
    std::lock_guard lock{ mutex_ };
    return { lines_.begin(), lines_.end() };
  }

}
