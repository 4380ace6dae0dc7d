// Stand-in for the platform's component base: a named object that events
// pass as their Sender. Used from the thread that owns it.
#pragma once

#include <functional>
#include <string>

namespace zeprim {

class TComponent {
 public:
  virtual ~TComponent() = default;
  std::string Name;
};

using TNotifyEvent = std::function<void(TComponent* Sender)>;

}  // namespace zeprim
