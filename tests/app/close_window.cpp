// Closes a window the way a window manager does when the user clicks its
// close button: a WM_DELETE_WINDOW message to every top-level window with
// the given title. Exits 0 when it sent one, 1 when no such window exists.
//   close_window <title>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Windows come and go while the tree is walked (the toolkit's short-lived
// helper windows): a window destroyed between the query of its parent's
// children and the look at its name is passed over instead of ending the
// program through Xlib's default error handler.
int ignoreGoneWindows(Display*, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  std::fprintf(stderr, "close_window: X error: %s\n", text);
  return 0;
}

int Close(Display* d, Window w, const std::string& title, Atom protocols, Atom del) {
  int sent = 0;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    if (title == name) {
      XEvent e;
      std::memset(&e, 0, sizeof(e));
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
      ++sent;
    }
    XFree(name);
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) sent += Close(d, children[i], title, protocols, del);
    if (children != nullptr) XFree(children);
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window <title>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "close_window: no display\n");
    return 2;
  }
  XSetErrorHandler(ignoreGoneWindows);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  int sent = Close(d, DefaultRootWindow(d), argv[1], protocols, del);
  XFlush(d);
  XCloseDisplay(d);
  return sent > 0 ? 0 : 1;
}
