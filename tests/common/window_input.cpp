/*
 * Synthesizes keyboard input through XTest on a given display. key() presses and releases one key,
 * optionally inside a modifier press, and type() turns each character into a keysym.
 * find_in_page() chains Ctrl+F, typing and Escape with pauses between them, so the browser handles
 * each step in order.
 */
#include "common/window_input.h"

#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace vade::testing {

using namespace std::chrono_literals;

void key(Display* dpy, KeySym sym, KeySym modifier) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(dpy, modifier);
  if (mod != 0) XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (mod != 0) XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
  // The flush sends the queued fake events now. The sleep then gives the window time to take them
  // before the next key.
  XFlush(dpy);
  std::this_thread::sleep_for(120ms);
}

void type(Display* dpy, const std::string& text) {
  // Each character's code is used directly as its keysym, with space named as XK_space.
  for (char c : text) key(dpy, c == ' ' ? XK_space : static_cast<KeySym>(c));
}

void find_in_page(Display* dpy, const std::string& text) {
  // The pauses around the typing let the find bar open before the first letter and settle before
  // Escape closes it.
  key(dpy, XK_f, XK_Control_L);
  std::this_thread::sleep_for(300ms);
  type(dpy, text);
  std::this_thread::sleep_for(300ms);
  key(dpy, XK_Escape);
  std::this_thread::sleep_for(300ms);
}

}  // namespace vade::testing
