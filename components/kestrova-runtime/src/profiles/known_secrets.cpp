/*
 * Holds credential texts, each once, under one mutex, and wipes them from memory on destruction.
 */
#include "kestrova/runtime/profiles/known_secrets.hpp"

#include "kestrova/base/secret_text.hpp"

namespace kestrova::runtime {

KnownSecrets::~KnownSecrets() {
  while (!texts_.empty()) {
    // Elements of a set are const in place; an extracted node gives a mutable value, which can be
    // overwritten before its memory is freed.
    auto node = texts_.extract(texts_.begin());
    base::wipe(node.value());
  }
}

void KnownSecrets::insert(std::string_view credential_text) {
  if (credential_text.empty()) return;
  std::lock_guard lock(mutex_);
  if (texts_.find(credential_text) == texts_.end()) texts_.emplace(credential_text);
}

void KnownSecrets::for_each(const std::function<void(std::string_view)>& visit) const {
  // The lock is held during the visits, so visit must not call back into this object.
  std::lock_guard lock(mutex_);
  for (const auto& text : texts_) visit(text);
}

}  // namespace kestrova::runtime
