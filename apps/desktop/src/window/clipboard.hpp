#pragma once

// The system clipboard as the window layer reads it (never writes it): how
// often its owner changed, what it offers and its content in one target.
// GTK works on its own thread (the window thread); the calls below wait on
// the caller's thread, each for at most the limit given, so they must never
// be called on that thread. An owner that answers after the limit is
// ignored: its late answer is dropped.
//
// On an X display the content is fetched over a connection of the read's
// own, part by part as the owner hands it over, and each part's size is
// known before it is read, so a content over the most the caller takes is
// never held in memory. On another display GTK hands the content over whole
// and the most is checked afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::window {

// The targets under which file managers offer copied files.
inline constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";
inline constexpr std::string_view kUriList = "text/uri-list";
// The target of an image copied as an image (screenshots, "copy image").
inline constexpr std::string_view kImagePng = "image/png";

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The number of owner changes seen since the clipboard was made. Any thread.
  // GTK's thread counts a change a moment after the display made it.
  virtual std::uint64_t sequence() const = 0;

  // The number of owner changes once every change that the display made
  // before the call is counted: a round trip to the display, then through
  // the events GTK's thread has still to handle. None when that took longer
  // than `limit`.
  virtual std::optional<std::uint64_t> settled_sequence(std::chrono::milliseconds limit) = 0;

  // The targets the owner offers; none when it did not answer within `limit`.
  virtual std::optional<std::vector<std::string>> targets(std::chrono::milliseconds limit) = 0;

  struct Contents {
    bool answered = false;            // the owner answered within the limit
    std::optional<std::string> data;  // none: it answered without data, or too much
    bool over = false;                // it holds more than `most` bytes: left unread
  };
  // The content in `target` when it holds at most `most` bytes.
  virtual Contents contents(const std::string& target, std::chrono::milliseconds limit,
                            std::size_t most = SIZE_MAX) = 0;
};

// The clipboard of the display GTK opened, counting its owner changes from
// now on. Call on the GTK thread; `post` runs work there.
std::shared_ptr<Clipboard> gtk_clipboard(std::function<void(std::function<void()>)> post);

// A clipboard with a GTK thread of its own on the display of $DISPLAY, for a
// program without the window shell (the tests' headless shell). None when
// the display cannot be opened. The thread ends with the last reference.
std::shared_ptr<Clipboard> own_thread_clipboard();

}  // namespace kestrova::desktop::window
