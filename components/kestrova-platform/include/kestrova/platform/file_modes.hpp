#pragma once

// Who may read what the programs make: the process's file creation mask (a private one for the
// data the programs keep, the user's own for what belongs to the user's other programs), the
// permission bits of open files, and folders closed to everyone but their owner.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "kestrova/platform/files.hpp"

namespace kestrova::platform {

// Group's and others' permission bits.
inline constexpr unsigned kGroupAndOthers = 077;

// From here on every file and folder the process creates is its owner's alone (creation mask 077),
// and so is whatever its children create unless they are given another mask. The mask the process
// had before stays known as user_creation_mask(); a second call keeps the first one's. The mask
// belongs to the whole process: call this at the very start of the program, before threads run.
void make_created_files_private();

// The creation mask the process started with (the one its user chose), taken by
// make_created_files_private; the current mask while that was never called.
unsigned user_creation_mask();

// `mode` without group's and others' bits (and without set-id and sticky bits).
constexpr unsigned owner_only(unsigned mode) { return mode & 0700u; }

// The bits a file whose owner's bits are those of `mode` gets where the user's programs share
// files: the owner's bits, for group and others the owner's read and execute bits, less the
// user's creation mask.
unsigned shared_like_owner(unsigned mode);

// The permission bits of an open file, and a change of them.
SysResult<unsigned> file_mode(const File& file);
SysResult<void> set_file_mode(File& file, unsigned mode);

// Takes group's and others' bits from the folder `folder` and from each folder `names` names
// directly inside it, wherever this process's user owns them. A link is never followed: a link at
// `folder` or at a name is left as it is, and so is anything missing or not a folder. Nothing
// deeper is looked at. Answers how many folders it changed.
SysResult<std::size_t> restrict_folders_to_owner(const std::filesystem::path& folder,
                                                 std::span<const std::string_view> names = {});

// From now on, what any process creates directly in the folder `folder` and in each folder `names`
// names directly inside it (and, since the folders made there inherit it, anywhere below them) is
// its owner's alone whatever that process's creation mask: a default access list that grants
// group and others nothing. For the data root, into which programs that run with the user's mask
// (a terminal's shell, the engine of a turn) write. Only folders this process's user owns; links
// and what is not a folder are left as they are. A file system without access lists changes
// nothing (the folders' own modes keep others out all the same). Answers how many folders got it.
SysResult<std::size_t> keep_created_entries_private(const std::filesystem::path& folder,
                                                    std::span<const std::string_view> names = {});

// Takes group's and others' bits from the files and folders below `folder` (not from `folder`
// itself), `depth` levels down (1: its own entries only), wherever this process's user owns them.
// For what a tool made with modes of its own whatever the creation mask: uv makes its lock files
// writable for everyone and gives every user execute on the programs it unpacks, the engine makes
// its installation id readable for everyone. Links are never followed nor changed. Answers how
// many entries it changed; an entry that could not be changed is the error, after the rest.
SysResult<std::size_t> restrict_tree_to_owner(const std::filesystem::path& folder,
                                              std::size_t depth = static_cast<std::size_t>(-1));

// While it lives, the process creates files with the user's creation mask (files written for the
// user's other programs, such as an installation's program folder); the mask it had comes back
// after. Only for programs that create nothing on other threads meanwhile.
class UserCreationMask {
 public:
  UserCreationMask();
  ~UserCreationMask();
  UserCreationMask(const UserCreationMask&) = delete;
  UserCreationMask& operator=(const UserCreationMask&) = delete;

 private:
  unsigned kept_;
};

}  // namespace kestrova::platform
