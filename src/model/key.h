// A column as the engine and the readers know it: its key (the text of its
// declaration without the terminator, type word included: 'dept int') and
// the type tag its type word gives.
#pragma once

#include <string>
#include <string_view>

// The type tag of a column: whether its type word starts with "int".
enum field_t { field_int = 0, field_text = 1 };

// A column key, held once per process: every Key with the same text refers
// to the same stored string, so copying a key is copying a pointer and two
// keys are equal exactly when their pointers are. Ordered by the text's
// bytes, like std::string (unsigned byte value, a prefix first; no locale,
// case folding or trimming).
class Key {
 public:
  // The empty key.
  Key();
  // The key with this text, stored on first use.
  explicit Key(std::string_view text);

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(Key a, Key b) { return a.text_ == b.text_; }
  friend bool operator<(Key a, Key b) { return a.text_ != b.text_ && *a.text_ < *b.text_; }

 private:
  const std::string* text_;
};
