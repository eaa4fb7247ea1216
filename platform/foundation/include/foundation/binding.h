// A two-way connection to a value someone else owns: rows of the interface take a Binding for
// the value they show and change (a gain, a checkbox), never the object that owns it.
//
// A Binding is a pair of functions, copied freely; reading calls the getter every time, so a
// view that re-reads on a refresh always shows the owner's current value. Used on the thread of
// the owner (the main thread for everything the interface binds to).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "foundation/observable.h"

namespace foundation {

template <class T>
class Binding {
 public:
  using Getter = std::function<T()>;
  using Setter = std::function<void(T)>;

  Binding(Getter get, Setter set) : get_(std::move(get)), set_(std::move(set)) {}

  // Always reads `value`; writes are ignored (a preview, or a control that is shown but fixed).
  static Binding constant(T value) {
    return Binding([v = std::move(value)] { return v; }, [](T) {});
  }

  // A published field of an observable owner: a write announces the change, then stores it.
  // `owner` and `field` must outlive the binding.
  static Binding field(Observable& owner, T& field) {
    return Binding([&field] { return field; }, [&owner, &field](T v) { owner.publish(field, std::move(v)); });
  }

  T get() const { return get_(); }
  void set(T value) const { set_(std::move(value)); }

  // A binding to a part of this value: reading applies `read` to the current value; writing
  // reads the current value, lets `write` change the part, and writes the whole value back.
  template <class U>
  Binding<U> project(std::function<U(const T&)> read, std::function<void(T&, U)> write) const {
    auto self = std::make_shared<Binding>(*this);
    return Binding<U>([self, read] { return read(self->get()); },
                      [self, write](U part) {
                        T whole = self->get();
                        write(whole, std::move(part));
                        self->set(std::move(whole));
                      });
  }

 private:
  Getter get_;
  Setter set_;
};

}  // namespace foundation
