#pragma once
// Run-time binding of the data store library QK.dll: one process-wide binding, four guarded
// calls that answer 252 when the library cannot be bound and 255 when an entry point is
// missing, the optional deferred write and commit, the optional notices, and the texts of the
// store's result codes.
#include <cstdint>
#include <string>
#include <vector>

#include "abi/qk.h"

// Does nothing while a library is bound. Raises the loader's Exception when the library or
// one of its entry points is missing; the entry points found before a missing one stay bound.
void LoadStoreLibrary(const std::string& Name);
bool TryLoadStoreLibrary(const std::string& Name);
// 0 when bound (loading "QK.dll" if nothing is), 252 when it cannot be loaded.
int32_t CheckStoreLibrary();
void FreeStoreLibrary();

int32_t StoreInitialize(uint32_t StoreType);
int32_t StoreFinalize();
int32_t StoreReadData(void* Buffer, uint32_t Offset, uint32_t Length);
int32_t StoreWriteData(const void* Buffer, uint32_t Offset, uint32_t Length);

// Whether the bound library has both qk_WriteDeferred and qk_Commit; one without the other
// counts as neither, and the two calls below then answer 255 as for a missing entry point.
bool StoreDefersWrites();
int32_t StoreWriteDeferred(const void* Buffer, uint32_t Offset, uint32_t Length);
int32_t StoreCommit();

// The bound library's pending notices, one line each, taken from it; none when it is not
// bound or has no qk_Notices. Cheap when none is pending: one sizing call.
std::vector<std::string> StoreNotices();

// Windows-1251 text of a result code.
std::string StoreErrorText(int32_t Code);
