/*
 * Delivers one answer per invocation: copies of a responder share a slot, whose atomic flag lets
 * the first resolve or reject through and ignores later ones.
 */
#include "window/shell.hpp"

namespace kestrova::desktop::window {

struct Responder::Slot {
  explicit Slot(Deliver d) : deliver(std::move(d)) {}
  // Runs when the last copy of the responder goes.
  ~Slot() {
    if (!used.exchange(true) && deliver) deliver(false, nlohmann::json(std::string(kDroppedText)));
  }
  Deliver deliver;
  std::atomic<bool> used{false};
};

Responder::Responder(Deliver deliver) : slot_(std::make_shared<Slot>(std::move(deliver))) {}

void Responder::resolve(nlohmann::json value) const {
  if (!slot_->used.exchange(true)) slot_->deliver(true, std::move(value));
}

void Responder::reject(nlohmann::json error) const {
  if (!slot_->used.exchange(true)) slot_->deliver(false, std::move(error));
}

}  // namespace kestrova::desktop::window
