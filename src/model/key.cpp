#include "model/key.h"

#include <unordered_set>

namespace {

// Every key text in use, each stored once. Never freed, so keys stay valid
// for the whole run, also in static objects.
std::unordered_set<std::string>& key_texts() {
  static auto* texts = new std::unordered_set<std::string>();
  return *texts;
}

}  // namespace

Key::Key() : Key(std::string_view()) {}

Key::Key(std::string_view text) : text_(&*key_texts().emplace(text).first) {}
