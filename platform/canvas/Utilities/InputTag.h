#ifndef canvas_Utilities_InputTag_h
#define canvas_Utilities_InputTag_h

#include <any>
#include <ostream>
#include <string>

namespace art {

  // Names a product by module label, instance name and (optionally) process name, written
  // "label", "label:instance" or "label:instance:process".
  class InputTag
  {
  public:
    InputTag() = default;
    InputTag(std::string const& s);
    InputTag(char const* s)
      : InputTag{ std::string{ s } }
    {
    }
    InputTag(std::string label, std::string instance, std::string process = {})
      : label_{ std::move(label) }
      , instance_{ std::move(instance) }
      , process_{ std::move(process) }
    {
    }

    std::string const& label() const { return label_; }
    std::string const& instance() const { return instance_; }
    std::string const& process() const { return process_; }
    bool empty() const { return label_.empty() && instance_.empty() && process_.empty(); }
    std::string encode() const;
    bool operator==(InputTag const&) const = default;

  private:
    std::string label_;
    std::string instance_;
    std::string process_;
  };

  inline std::ostream& operator<<(std::ostream& os, InputTag const& tag)
  {
    return os << tag.encode();
  }

  // Lets a parameter set read an input tag: ps.get<art::InputTag>("input") from "label:instance".
  void decode(std::any const& a, InputTag& tag);

}

#endif
