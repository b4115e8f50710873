#pragma once
// The envelope settings file: which type numbers are configured, with which scheme, whose
// keys and which replay window. An INI-style text:
//
//   ; comments start with ; or #
//   [Defaults]                 optional; values every [Type] section inherits
//   OwnKey=server.key          this party's private key file
//   PeerKey=<128 hex digits>   the peer's public key, or instead:
//   PeerKeyFile=client.pub     a file whose first line is that public key
//   PeerKey2=<128 hex digits>  during a change of the peer's key, its other key (or
//   PeerKeyFile2=new.pub       a file of it): envelopes open under either, and are made for
//                              the one whose envelope of these keys opened last. It stands
//                              in the section that gives PeerKey or PeerKeyFile; a reader
//                              older than it refuses the file over the unknown name
//   Scheme=box                 box (default) or signed
//   Window=120                 seconds an envelope stays acceptable, either side of now
//   AheadMs=5000               but at most this far ahead of this party's clock
//   LateMs=2000                and at most this far behind the newest envelope of the type
//                              opened (several senders sharing a key: their clocks' spread)
//   ReplayCache=16384          envelope ids remembered per type
//
//   [Type 5000-5999]           a range of type numbers (0 to 2147483647), or one: [Type 7]
//   Scheme=box
//
// Names are matched without case; relative file names are taken from the settings file's
// folder. Ranges must not overlap.
#include <cstdint>
#include <string>
#include <vector>

#include "companions/vx/scheme.h"

namespace vx {

struct TypeRule {
  int32_t first = 0;
  int32_t last = 0;
  Scheme scheme = Scheme::kBox;
  std::string own_key_file;    // full path
  std::string peer_key;        // inline public key text, or empty
  std::string peer_key_file;   // full path, or empty
  std::string peer_key2;       // the second peer key, as the first: text, or
  std::string peer_key2_file;  // a full path; both empty without a second
  uint32_t window_s = 120;
  uint32_t ahead_ms = 5000;
  uint32_t late_ms = 2000;
  uint32_t replay_cache = 16384;
  std::string where;  // "[Type ...] of <file>", for messages
};

constexpr uint32_t kMaxConfiguredTypes = 131072;  // keys are derived for each one at load

// Parses the file's content. Each fault found adds one line to *problems (all are reported,
// not only the first); the rules are usable only when no problem was added.
void ParseSettings(const std::string& content, const std::string& settings_path,
                   std::vector<TypeRule>* rules, std::vector<std::string>* problems);

// Reads and parses the file; a file that cannot be read, is empty or configures no type is a
// problem too.
void ReadSettings(const std::string& path, std::vector<TypeRule>* rules,
                  std::vector<std::string>* problems);
// As ReadSettings, also giving the content read (empty when the file cannot be read).
void ReadSettingsText(const std::string& path, std::vector<TypeRule>* rules,
                      std::vector<std::string>* problems, std::string* content);

// A file the library keeps beside its settings file (its replay state, its in-force record).
// Where that folder is read-only to the service, as a package's program folder is, the
// administrator links the name to a writable place: the link is followed, so the file is read,
// written and replaced where it leads.
std::string FileBesideSettings(const std::string& settings_path, const std::string& name);

// The folder that key files named in a settings file are relative to: the file's own, or,
// when the name is a link (the Linux package links VX.ini beside the program to /etc/orl),
// that of the file it leads to, where the key tool wrote those names.
std::string SettingsFolder(const std::string& settings_path);

}  // namespace vx
