#pragma once
// Small texts and names the service host builds its console lines and files from.
#include <string>

// The text enclosed in double-quote characters.
std::string Quoted(const std::string& text);
// The running executable's file name without folder and extension ("ORL").
std::string ExecutableBaseName();
// The full path of `file_name` in the executable's folder.
std::string BesideExecutable(const std::string& file_name);
