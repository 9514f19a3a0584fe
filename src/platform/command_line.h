// The command line in the platform's own terms. Inside, arguments and
// paths in messages are UTF-8; on Windows the arguments are taken as UTF-16
// (so every file name survives, whatever the code page) and paths are made
// from UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// The path a UTF-8 argument names.
std::filesystem::path path_of(const std::string& utf8);
// A path as UTF-8, for messages.
std::string utf8_of(const std::filesystem::path& path);
// Whether `arg` asks for the usage in the platform's own way ("/?" on
// Windows), besides -h and --help.
bool is_help_switch(const std::string& arg);
// `arg` as it would be typed at the platform's command prompt: quoted
// where it holds blanks or characters the shell reads.
std::string typed(const std::string& arg);

}  // namespace platform
