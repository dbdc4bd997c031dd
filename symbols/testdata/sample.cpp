/*
 * Sample C++ text with a macro, a forward declaration, a struct, a class, an enum, out-of-class
 * member definitions, a template holding a lambda, and a static function.
 */
#include <vector>

#define SQUARE(x) ((x) * (x))

namespace ui {

struct Point;

struct Size {
  int w, h;
};

class Widget {
 public:
  void draw() {
    paint(SQUARE(2));
  }
  ~Widget();
};

enum Color { kRed, kGreen };

void Widget::~Widget() {}

}  // namespace ui

void ui::Widget::resize(int w) { std::max(w, 1); }

int *make() {
  return new int(compute<int>());
}

template <typename T>
T identity(T v) {
  auto f = [&]() { return helper(v); };
  return f();
}

static int counter(void) { return ui::next(); }
