// A clipboard owner for the tests, on the display of $DISPLAY: it takes the
// CLIPBOARD selection and answers requests for it the way the test asks.
//
//   kestrova-clipboard-owner [--files PATH...] [--text TEXT] [--image PATH]
//                            [--pad-to BYTES] [--announce BYTES]
//                            [--offer TARGET] [--delay-ms N]
//                            [--silent] [--retake-on-request] [--primary]
//
// --files offers "x-special/gnome-copied-files" and "text/uri-list" (the
// paths as file URIs, in order); --text offers "UTF8_STRING" and
// "text/plain;charset=utf-8"; --image offers "image/png" with the bytes of
// PATH (zeros appended up to --pad-to), a large one handed over in parts
// (INCR) as X owners do, announcing its size or the lower bound --announce;
// --offer offers TARGET and answers it without data. TARGETS is always
// answered at once. Content requests are answered after --delay-ms, never
// with --silent, and with --retake-on-request the selection is taken again (a
// new owner change for every reader) before the first one is answered.
// --primary takes the PRIMARY selection (the middle button's) in its place.
// Prints "READY" once it owns the selection, "REQUEST <target>" for each
// content request and "ENDED <bytes>" when a transfer in parts ends, with the
// bytes of content it handed over: all of them, or fewer when the requestor
// went away (its window destroyed) before asking for the rest. Runs until
// killed or until another client takes the selection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string owner_file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

// Content larger than this goes in parts of this size.
constexpr std::size_t kOwnerPart = 128 * 1024;

// A transfer in parts under way: the requestor deletes the property to ask
// for the next part; an empty part ends it.
struct OwnerTransfer {
  Window requestor;
  Atom property;
  Atom target;
  const std::string* data;
  std::size_t sent;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string text, image, refused;
  bool has_text = false, has_image = false, silent = false, retake = false, primary = false;
  int delay_ms = 0;
  long pad_to = 0, announce = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files") {
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) files.emplace_back(argv[++i]);
    } else if (arg == "--text" && i + 1 < argc) {
      text = argv[++i];
      has_text = true;
    } else if (arg == "--image" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      image.assign(std::istreambuf_iterator<char>(in), {});
      has_image = true;
    } else if (arg == "--pad-to" && i + 1 < argc) {
      pad_to = std::atol(argv[++i]);
    } else if (arg == "--announce" && i + 1 < argc) {
      announce = std::atol(argv[++i]);
    } else if (arg == "--offer" && i + 1 < argc) {
      refused = argv[++i];
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--retake-on-request") {
      retake = true;
    } else if (arg == "--primary") {
      primary = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (has_image && static_cast<long>(image.size()) < pad_to) image.resize(static_cast<std::size_t>(pad_to), '\0');
  // A requestor's window that is gone fails the next part's write: nothing to do.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = primary ? XA_PRIMARY : XInternAtom(display, "CLIPBOARD", False);
  const Atom targets_atom = XInternAtom(display, "TARGETS", False);
  const Atom gnome = XInternAtom(display, "x-special/gnome-copied-files", False);
  const Atom uri_list = XInternAtom(display, "text/uri-list", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom plain = XInternAtom(display, "text/plain;charset=utf-8", False);
  const Atom png = XInternAtom(display, "image/png", False);
  const Atom incr = XInternAtom(display, "INCR", False);

  std::string gnome_data = "copy";
  std::string uri_data;
  for (const std::string& file : files) {
    gnome_data += "\n" + owner_file_uri(file);
    uri_data += owner_file_uri(file) + "\r\n";
  }
  std::vector<Atom> offered = {targets_atom};
  if (!files.empty()) offered.insert(offered.end(), {gnome, uri_list});
  if (has_text) offered.insert(offered.end(), {utf8, plain});
  if (has_image) offered.push_back(png);
  if (!refused.empty()) offered.push_back(XInternAtom(display, refused.c_str(), False));
  std::vector<OwnerTransfer> transfers;

  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::printf("READY\n");
  std::fflush(stdout);

  auto ended = [&](std::vector<OwnerTransfer>::iterator it) {
    std::printf("ENDED %zu\n", it->sent);
    std::fflush(stdout);
    return transfers.erase(it);
  };
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type == DestroyNotify) {
      for (auto it = transfers.begin(); it != transfers.end();) {
        it = it->requestor == event.xdestroywindow.window ? ended(it) : std::next(it);
      }
      continue;
    }
    if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
        const std::size_t part = std::min(kOwnerPart, it->data->size() - it->sent);
        XChangeProperty(display, it->requestor, it->property, it->target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->sent), static_cast<int>(part));
        it->sent += part;
        if (part == 0) {
          XSelectInput(display, it->requestor, NoEventMask);
          ended(it);
        }
        XFlush(display);
        break;
      }
      continue;
    }
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = request.property == None ? request.target : request.property;
    const std::string* data = nullptr;
    if (request.target == targets_atom) {
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    } else {
      char* name = XGetAtomName(display, request.target);
      std::printf("REQUEST %s\n", name ? name : "?");
      std::fflush(stdout);
      if (name) XFree(name);
      if (silent) continue;
      if (retake) {
        retake = false;
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        XSync(display, False);
      }
      if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
      if (!files.empty() && request.target == gnome) data = &gnome_data;
      if (!files.empty() && request.target == uri_list) data = &uri_data;
      if (has_text && (request.target == utf8 || request.target == plain)) data = &text;
      if (has_image && request.target == png) data = &image;
      if (data && data->size() > kOwnerPart) {
        // The size announced, then the parts as the requestor asks for them.
        XSelectInput(display, request.requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = announce >= 0 ? announce : static_cast<long>(data->size());
        XChangeProperty(display, request.requestor, reply.property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({request.requestor, reply.property, request.target, data, 0});
      } else if (data) {
        XChangeProperty(display, request.requestor, reply.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      } else {
        reply.property = None;
      }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
}
