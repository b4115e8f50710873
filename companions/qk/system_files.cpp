// The file layer of the library itself: the operating system's files (os.h).
#include "companions/qk/file_layer.h"
#include "companions/qk/os.h"

namespace qk {

namespace {

class System final : public FileLayer {
 public:
  Opened Open(const std::string& path, bool create, std::unique_ptr<StoreFile>* file) override {
    auto opened = std::make_unique<os::File>();
    const Opened how = opened->Open(path, create);
    if (how == Opened::kYes) *file = std::move(opened);
    return how;
  }
};

}  // namespace

FileLayer& SystemFiles() {
  static System files;
  return files;
}

}  // namespace qk
