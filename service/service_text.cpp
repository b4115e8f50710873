/*
 * Names and paths taken from the running executable, so they follow it when it is renamed or
 * moved.
 */
#include "service/service_text.h"

#include "platform/platform.h"

std::string Quoted(const std::string& text) { return '"' + text + '"'; }

std::string ExecutableBaseName() {
  const std::string name = platform::FileNamePart(platform::ExecutablePath());
  // Without a dot, rfind gives npos and the whole name stays.
  return name.substr(0, name.rfind('.'));
}

std::string BesideExecutable(const std::string& file_name) {
  return platform::FolderPart(platform::ExecutablePath()) + file_name;
}
