#!/usr/bin/env python3
"""The X server's view of a top-level window, and real pointer input, for the
window checks of the desktop under test. DISPLAY names the server.

    xwindow.py first-frame TITLE TIMEOUT_S
        Watches until the window titled TITLE is viewable. Prints one JSON line
        {"event": "unmapped"} the first time it sees the window unmapped, then
        {"event": "mapped", ...} with the picture of the first frame it could
        read once mapped (counts of pixels by colour, see frame_stats).
    xwindow.py state TITLE
        {"found", "mapped", "x", "y", "width", "height"} on one line.
    xwindow.py frames TITLE X Y WIDTH HEIGHT SECONDS
        Reads the window's pixels in that box, frame after frame, for SECONDS:
        one JSON line per frame {"t" (ms since the first), "background" (the
        commonest colour), "ink" (how many pixels differ from it, of every
        fourth pixel of every fourth row), "box" ([left, top, right, bottom]
        of those pixels within the box, or null)}.
    xwindow.py blank-frames TITLE SECONDS
        Reads the whole window frame after frame, at most every 20 ms, for SECONDS: one JSON line per frame {"t", "blank" (every pixel
        of the window one colour: not even the title bar drawn), "colour"
        (the top left pixel)}.
    xwindow.py popups TITLE
        The mapped windows that no window manager places (tooltips, menus of
        the toolkit), as a list of {"x", "y", "width", "height"} on one line.
    xwindow.py drag TITLE X Y DX DY
        Presses the main button at (X, Y) inside the window, moves by (DX, DY)
        in steps and releases, through the XTest extension.
    xwindow.py click TITLE X Y
        Moves the pointer to (X, Y) inside the window and clicks the main
        button once, through the XTest extension.
    xwindow.py double-click TITLE X Y
        The same with two clicks 60 ms apart, as a person double-clicks.
    xwindow.py middle-click TITLE X Y
        The same with the middle button once (on X it pastes the primary
        selection).
    xwindow.py wheel TITLE X Y NOTCHES
        Turns the mouse wheel at (X, Y) inside the window by NOTCHES (up when
        negative, down when positive), through the XTest extension.
    xwindow.py close TITLE
        Asks the window to close as a window manager's close button does
        (WM_DELETE_WINDOW).
    xwindow.py keys TITLE CHORD...
        Gives the window the keyboard focus through the window manager when
        another window has it, then types each chord on the X server's
        keyboard, through the XTest extension: a chord is key symbol names joined by "+"
        ("Control_L+Shift_L+Tab"), pressed in that order and released in the
        reverse one. The server's keyboard map turns the key codes into the
        symbols a client reads (Shift with Tab arrives as ISO_Left_Tab).

Uses libX11 and libXtst through ctypes, so it needs no package beyond the X
libraries."""
import ctypes
import ctypes.util
import json
import sys
import time

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
Window = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)

x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

# A window may vanish or be unmapped between two calls: ignore the X errors.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
x11.XSetErrorHandler(ctypes.cast(ERROR_HANDLER, ctypes.c_void_p))


def tree(display, window):
    # The window's parent and children, or None when it is gone.
    root, parent = Window(), Window()
    children = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                          ctypes.byref(count)):
        return None
    return parent.value, [children[i] for i in range(count.value)]


def find(display, window, title):
    name = ctypes.c_char_p()
    if x11.XFetchName(display, window, ctypes.byref(name)) and name.value == title:
        return window
    for child in (tree(display, window) or (None, []))[1]:
        found = find(display, child, title)
        if found:
            return found
    return None


def state(display, window):
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
        return {"found": False}
    x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
    x11.XTranslateCoordinates(display, window, x11.XDefaultRootWindow(display), 0, 0, ctypes.byref(x), ctypes.byref(y),
                              ctypes.byref(child))
    return {"found": True, "mapped": attributes.map_state == IS_VIEWABLE, "x": x.value, "y": y.value,
            "width": attributes.width, "height": attributes.height}


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def window_image(display, window, left, top, width, height):
    """The pixels of a box of the window as (rows, columns, bytes a row, the
    bytes: blue, green, red and a pad byte a pixel), an error record when the
    display does not hold 32 bits a pixel, or None when the box cannot be read."""
    image = x11.XGetImage(display, window, left, top, width, height, ALL_PLANES, Z_PIXMAP)
    if not image:
        return None
    img = image.contents
    rows, columns, stride, bits = img.height, img.width, img.bytes_per_line, img.bits_per_pixel
    data = ctypes.string_at(img.data, stride * rows)
    x11.XDestroyImage(image)
    if bits != 32:
        return {"error": f"{bits} bits per pixel"}
    return rows, columns, stride, data


def frame_stats(display, window, width, height):
    """Counts of every other row's pixels: near white (245 and up, above the dark theme's text colour), the dark canvas
    rgb(24,24,24), the dark title bar #202020, the accent #3eb08c, anything
    else but white ("content", the accent included), plus the colour in the
    middle of the title bar and near the body's lower left corner."""
    image = window_image(display, window, 0, 0, width, height)
    if not isinstance(image, tuple):
        return image
    rows, columns, stride, data = image
    counts = {"white": 0, "canvas": 0, "titlebar": 0, "accent": 0, "content": 0, "total": 0}
    for row in range(0, rows, 2):
        line = data[row * stride: row * stride + columns * 4]
        for at in range(0, len(line), 8):
            b, g, r = line[at], line[at + 1], line[at + 2]
            pixel = (r, g, b)
            counts["total"] += 1
            if r >= 245 and g >= 245 and b >= 245:
                counts["white"] += 1
            elif near(pixel, (24, 24, 24), 2):
                counts["canvas"] += 1
            elif near(pixel, (32, 32, 32), 2):
                counts["titlebar"] += 1
            elif near(pixel, (62, 176, 140), 40):
                counts["accent"] += 1
                counts["content"] += 1
            else:
                counts["content"] += 1

    def at(x, y):
        offset = y * stride + x * 4
        return [data[offset + 2], data[offset + 1], data[offset]]

    counts["titlebar_middle"] = at(min(200, columns - 1), min(18, rows - 1))
    counts["body_corner"] = at(min(40, columns - 1), min(rows - 40, rows - 1))
    return counts


def ink_frame(display, window, left, top, width, height):
    """The background colour of a box of the window and where its ink lies
    (see "frames"), or None when the box cannot be read."""
    image = window_image(display, window, left, top, width, height)
    if not isinstance(image, tuple):
        return image
    rows, columns, stride, data = image
    step = 4
    samples = []
    counts = {}
    for row in range(0, rows, step):
        line = data[row * stride: row * stride + columns * 4]
        for at in range(0, len(line), 4 * step):
            pixel = (line[at + 2], line[at + 1], line[at])
            samples.append((at // 4, row, pixel))
            counts[pixel] = counts.get(pixel, 0) + 1
    background = max(counts, key=counts.get)
    ink, box = 0, None
    for x, y, pixel in samples:
        if sum(abs(a - b) for a, b in zip(pixel, background)) <= 24:
            continue
        ink += 1
        box = [x, y, x, y] if box is None else [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
    return {"background": list(background), "ink": ink, "box": box}


def frames(display, window, left, top, width, height, seconds):
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        at = round((time.monotonic() - start) * 1000)
        frame = ink_frame(display, window, left, top, width, height)
        if frame is not None:
            print(json.dumps({"t": at, **frame}), flush=True)


def blank_frame(display, window):
    """Whether the window is one colour from edge to edge, and its top left
    pixel, or None when it cannot be read."""
    now = state(display, window)
    if not now.get("mapped"):
        return None
    image = window_image(display, window, 0, 0, now["width"], now["height"])
    if not isinstance(image, tuple):
        return image
    rows, columns, stride, data = image
    pixels = b"".join(data[row * stride: row * stride + columns * 4] for row in range(rows))
    # Blue, green and red of every pixel (the fourth byte is padding).
    blank = all(channel == channel[:1] * len(channel) for channel in (pixels[0::4], pixels[1::4], pixels[2::4]))
    return {"blank": blank, "colour": [pixels[2], pixels[1], pixels[0]]}


def blank_frames(display, window, seconds, every=0.02):
    """A frame at most every `every` seconds: a blank moment of 30 ms is seen,
    and the reading leaves a core to the window on a machine of two."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        read = time.monotonic()
        frame = blank_frame(display, window)
        if frame is not None:
            print(json.dumps({"t": round((read - start) * 1000), **frame}), flush=True)
        time.sleep(max(0.0, every - (time.monotonic() - read)))


def popups(display):
    root, parent = Window(), Window()
    children = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    found = []
    if not x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
        return found
    for i in range(count.value):
        attributes = XWindowAttributes()
        if x11.XGetWindowAttributes(display, children[i], ctypes.byref(attributes)) and attributes.override_redirect \
                and attributes.map_state == IS_VIEWABLE and attributes.width > 1 and attributes.height > 1:
            found.append({"x": attributes.x, "y": attributes.y, "width": attributes.width, "height": attributes.height})
    return found


def painted(frame):
    return frame["titlebar"] > 0 and frame["content"] > 0


def first_frame(display, title, timeout, follow=30.0):
    """A window that is not there yet (GTK creates the X window of a hidden
    window only when it shows it) counts as unmapped. After the first frame,
    frames are read until one shows the drawn title bar and content, for at
    most `follow` seconds: "later" holds the stats of the last one read and
    "white_frames" counts those with white."""
    end = time.monotonic() + timeout
    said_unmapped = False
    while time.monotonic() < end:
        window = find(display, x11.XDefaultRootWindow(display), title)
        now = state(display, window) if window else {"found": False}
        if not now.get("mapped"):
            if not said_unmapped:
                print(json.dumps({"event": "unmapped", "found": now["found"]}), flush=True)
                said_unmapped = True
        else:
            first = frame_stats(display, window, now["width"], now["height"])
            if first is not None:
                white_frames, later, stop = 0, first, time.monotonic() + follow
                while time.monotonic() < stop and not painted(later):
                    frame = frame_stats(display, window, now["width"], now["height"])
                    if frame is not None:
                        later = frame
                        white_frames += frame["white"] > 0
                    time.sleep(0.01)
                print(json.dumps({"event": "mapped", **now, "frame": first, "later": later, "white_frames": white_frames}),
                      flush=True)
                return
        time.sleep(0.005)
    sys.exit("the window was not mapped in time")


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


CLIENT_MESSAGE = 33
SUBSTRUCTURE_MASKS = (1 << 19) | (1 << 20)


def close(display, window):
    event = XEvent()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XSync(display, 0)


def pointer(display, x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XFlush(display)


def button(display, down, number=1):
    xtst.XTestFakeButtonEvent(display, number, 1 if down else 0, 0)
    x11.XFlush(display)


def keycode(display, name):
    symbol = x11.XStringToKeysym(name.encode())
    code = x11.XKeysymToKeycode(display, symbol) if symbol else 0
    if not code:
        sys.exit(f"no key for {name}")
    return code


x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]


def focused(display):
    window, revert = Window(), ctypes.c_int()
    x11.XGetInputFocus(display, ctypes.byref(window), ctypes.byref(revert))
    return window.value


def within(display, window, inner):
    # Whether `inner` is `window` or one of its descendants.
    root = x11.XDefaultRootWindow(display)
    while inner and inner != root:
        if inner == window:
            return True
        known = tree(display, inner)
        if known is None:
            return False
        inner = known[0]
    return False


def activate(display, window):
    # Asks the window manager to give the window the keyboard focus, as a
    # click on it does, and waits up to two seconds until it has it.
    if within(display, window, focused(display)):
        return
    event = XEvent()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"_NET_ACTIVE_WINDOW", 0)
    event.client.format = 32
    event.client.data[0] = 2  # from a pager: taken at once
    event.client.data[1] = 0  # CurrentTime
    root = x11.XDefaultRootWindow(display)
    x11.XSendEvent(display, root, 0, SUBSTRUCTURE_MASKS, ctypes.byref(event))
    x11.XSync(display, 0)
    for _ in range(100):
        if within(display, window, focused(display)):
            return
        time.sleep(0.02)
    sys.exit("the window did not take the keyboard focus")


def chord(display, text):
    codes = [keycode(display, name) for name in text.split("+")]
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        x11.XFlush(display)
        time.sleep(0.03)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
        time.sleep(0.03)
    x11.XSync(display, 0)


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    command, title = sys.argv[1], sys.argv[2].encode()
    if command == "first-frame":
        first_frame(display, title, float(sys.argv[3]))
        return
    window = find(display, x11.XDefaultRootWindow(display), title)
    if not window:
        print(json.dumps({"found": False}), flush=True)
        return
    now = state(display, window)
    if command == "state":
        print(json.dumps(now), flush=True)
    elif command == "blank-frames":
        blank_frames(display, window, float(sys.argv[3]))
    elif command == "popups":
        print(json.dumps(popups(display)), flush=True)
    elif command == "frames":
        left, top, width, height = (int(v) for v in sys.argv[3:7])
        frames(display, window, left, top, width, height, float(sys.argv[7]))
    elif command == "drag":
        x, y, dx, dy = (int(v) for v in sys.argv[3:7])
        pointer(display, now["x"] + x, now["y"] + y)
        time.sleep(0.2)
        button(display, True)
        time.sleep(0.2)
        for step in range(1, 11):
            pointer(display, now["x"] + x + dx * step // 10, now["y"] + y + dy * step // 10)
            time.sleep(0.05)
        time.sleep(0.2)
        button(display, False)
        x11.XSync(display, 0)
    elif command in ("click", "double-click", "middle-click"):
        x, y = (int(v) for v in sys.argv[3:5])
        pointer(display, now["x"] + x, now["y"] + y)
        time.sleep(0.2)
        number = 2 if command == "middle-click" else 1
        for _ in range(2 if command == "double-click" else 1):
            button(display, True, number)
            time.sleep(0.03)
            button(display, False, number)
            time.sleep(0.06)
        x11.XSync(display, 0)
    elif command == "wheel":
        x, y, notches = (int(v) for v in sys.argv[3:6])
        pointer(display, now["x"] + x, now["y"] + y)
        time.sleep(0.2)
        for _ in range(abs(notches)):
            button(display, True, 4 if notches < 0 else 5)
            button(display, False, 4 if notches < 0 else 5)
            time.sleep(0.05)
        x11.XSync(display, 0)
    elif command == "close":
        close(display, window)
    elif command == "keys":
        activate(display, window)
        for text in sys.argv[3:]:
            chord(display, text)
            time.sleep(0.1)
    else:
        sys.exit(f"unknown command {command}")


main()
