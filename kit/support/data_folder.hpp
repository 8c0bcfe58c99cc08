#pragma once
// Where the host keeps its per-user files. The data folder is $XDG_DATA_HOME/Velmor (an absolute
// XDG_DATA_HOME only; else $HOME/.local/share/Velmor; else the password entry's home); the config folder
// follows the same rule with $XDG_CONFIG_HOME and ~/.config; the runtime folder is $XDG_RUNTIME_DIR.
// Each returns an absolute path or throws DataFolderError: never a relative path.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/support/error.hpp"

namespace velmor::support {

class DataFolderError : public Error {
  public:
    using Error::Error;
};

// The user's home: $HOME when absolute, else the password entry's; throws when neither is known.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME (absolute) or ~/.local/share: the base under which "Velmor/" lives.
std::filesystem::path dataHome();
// dataHome() / "Velmor".
std::filesystem::path dataFolder();

// $XDG_CONFIG_HOME (absolute) or ~/.config.
std::filesystem::path configHome();
// configHome() / "Velmor".
std::filesystem::path configFolder();

// $XDG_RUNTIME_DIR when set and absolute.
std::optional<std::filesystem::path> runtimeFolder();

// Makes the folder and every missing parent; folders it makes are 0700. An existing folder is left as it is.
void makeFolders(const std::filesystem::path& folder);

// Makes the folder (and parents) and, when it already existed, sets it to 0700. Refuses (throws) a symbolic
// link or a folder owned by another user.
void makePrivateFolder(const std::filesystem::path& folder);

// "~/..." when the path lies in the home folder, else the path itself: for texts shown to the owner.
std::string shownPath(const std::filesystem::path& path);

}  // namespace velmor::support
