/*
 * Parses JSON text into a Value tree and finds members of objects. `parse` drives nlohmann's event
 * parser with `TreeBuilder`, which keeps a stack of open containers and, beside it, the key each
 * one was opened under. Closing a container moves it into its parent, or into `root` at the top.
 * Objects keep their members as a vector in document order, so repeated keys survive and `find`
 * returns the first of them.
 */
#include <kestrivon/json/value.hpp>

#include <nlohmann/json.hpp>

namespace kestrivon::json {

// Linear scan returning the first matching key; nullptr for a value that is not an object or for a
// missing key.
const Value* Value::find(std::string_view key) const {
  if (const Object* object = as_object()) {
    for (const Member& member : *object) {
      if (member.first == key) return &member.second;
    }
  }
  return nullptr;
}

namespace {

// Builds a Value from nlohmann's event stream; unlike its DOM, keeps repeated keys. The event stream
// itself needs no recursion; the depth limit keeps every Value shallow enough to be copied and freed
// by the recursive destructors of the standard containers.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  // Set only by the callbacks that return false; when it is empty after a failure, `parse` falls
  // back to a generic text.
  std::string error;

  bool null() override { return put(Value{nullptr}); }
  bool boolean(bool v) override { return put(Value{v}); }
  // The library reports negative integers here and non-negative ones through `number_unsigned`, so
  // 1 is stored as unsigned.
  bool number_integer(number_integer_t v) override { return put(Value{std::int64_t{v}}); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value{std::uint64_t{v}}); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value{double{v}}); }
  bool string(string_t& v) override { return put(Value{std::move(v)}); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value{Object{}}, "object"); }
  // The key waits in `pending_key_` until the next value or container opening uses it.
  bool key(string_t& v) override {
    pending_key_ = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}, "array"); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error = "invalid JSON at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  // `keys_[i]` is the key under which `stack_[i]` will go into its parent; it is empty for array
  // elements and the root.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (Array* array = std::get_if<Array>(&stack_.back().data)) {
      array->push_back(std::move(v));
    } else {
      std::get<Object>(stack_.back().data).push_back(Member{std::move(pending_key_), std::move(v)});
    }
    return true;
  }
  bool open(Value v, std::string_view kind) {
    // Refuses the container that would be number kMaxNesting + 1. Returning false stops the parse
    // before any deeper tree is built.
    if (stack_.size() == kMaxNesting) {
      error = "invalid JSON: " + std::string(kind) + " nested deeper than " + std::to_string(kMaxNesting) + " levels";
      return false;
    }
    // Saved because the keys of the new container's own members overwrite `pending_key_` before it
    // closes.
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    // Restores the key the finished container was opened under, so `put` files it correctly in its
    // parent.
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(done));
  }
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  TreeBuilder builder;
  // The `true` argument makes the parse strict, so text after the value fails, as `{"a":1} x` does
  // in the tests. The `false` argument leaves comments disallowed.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                             nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

}  // namespace kestrivon::json
