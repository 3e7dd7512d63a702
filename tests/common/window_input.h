// A user's keyboard on a test's own display, through the X test extension:
// key presses, typing, and finding text in the page. Each press waits a
// little after itself so the browser keeps the order. No state; one test
// thread per display.
//
// Include it after GoogleTest's headers: Xlib's macros (None, Status,
// Bool) clash with its names.
#pragma once

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>

namespace vade::testing {

// One press and release of `sym`, with `modifier` held when given.
void key(Display* dpy, KeySym sym, KeySym modifier = NoSymbol);

// Lower-case letters, digits and spaces, as typed on the keyboard.
void type(Display* dpy, const std::string& text);

// Finds `text` in the page the way a user does (Ctrl+F, type, Escape):
// the browser leaves the focus on the match, or on the button holding it.
void find_in_page(Display* dpy, const std::string& text);

}  // namespace vade::testing
