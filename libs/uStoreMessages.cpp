// This unit holds the store's Russian messages: it is compiled to Windows-1251.
#include "libs/uStoreLib.h"

#include "abi/binding.h"

std::string StoreErrorText(int32_t Code) {
  switch (Code) {
    case qk_api::kOk: return "Нет ошибок";
    case qk_api::kAbsent: return "Отсутствует хранилище данных (файл, ключ и т.д.)";
    case qk_api::kOutOfBounds: return "Выход за границы файла при чтении или записи";
    case qk_api::kUnknownType: return "Неверный идентификатор хранилища данных (файл, ключ и т.д.)";
    case qk_api::kReadFailed: return "Ошибка чтения ключа";
    case qk_api::kWriteFailed: return "Ошибка записи ключа";
    case qk_api::kNotInitialised: return "Библиотека QK.dll не инициализирована";
    case binding_api::kLibraryMissing: return "Не найдена библиотека QK.DLL";
    case qk_api::kInternal: return "Внутренняя ошибка в библиотеке QK.dll";
    case binding_api::kEntryMissing: return "В библиотеке QK.DLL не найдена требуемая функция";
    default: return "Неизвестная ошибка.";
  }
}
