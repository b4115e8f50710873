// The texts of the envelope library's result codes. This unit is compiled to Windows-1251
// (-fexec-charset=CP1251): the source stays readable, the strings are the bytes the log needs.
#include <string>

#include "abi/binding.h"
#include "libs/uEnvelopeLib.h"

std::string EnvelopeErrorText(int32_t Code) {
  struct Entry {
    int32_t code;
    const char* text;
  };
  static const Entry kTexts[] = {
      {vx_api::kOk, "Нет ошибок"},
      {vx_api::kUnsupportedType, "Данный тип шифрования не поддерживается"},
      {vx_api::kNoRoom, "Не достаточно места для размещения ответа."},
      {vx_api::kBadEnvelope, "Неправильная цифровая подпись."},
      {binding_api::kLibraryMissing, "Не найдена библиотека VX.DLL"},
      {vx_api::kInternalError, "Внутренняя ошибка в библиотеке VX.dll"},
      {binding_api::kEntryMissing, "В библиотеке VX.DLL не найдена требуемая функция"},
  };
  for (const Entry& entry : kTexts) {
    if (entry.code == Code) return entry.text;
  }
  return "Неизвестная ошибка.";
}
