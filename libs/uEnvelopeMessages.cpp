// The texts of the envelope library's result codes. This unit is compiled to Windows-1251
// (-fexec-charset=CP1251): the source stays readable, the strings are the bytes the log needs.
#include <string>

#include "libs/uEnvelopeLib.h"

std::string EnvelopeErrorText(int32_t Code) {
  struct Entry {
    int32_t code;
    const char* text;
  };
  static const Entry kTexts[] = {
      {0, "Нет ошибок"},
      {1, "Данный тип шифрования не поддерживается"},
      {8, "Не достаточно места для размещения ответа."},
      {9, "Неправильная цифровая подпись."},
      {252, "Не найдена библиотека VX.DLL"},
      {254, "Внутренняя ошибка в библиотеке VX.dll"},
      {255, "В библиотеке VX.DLL не найдена требуемая функция"},
  };
  for (const Entry& entry : kTexts) {
    if (entry.code == Code) return entry.text;
  }
  return "Неизвестная ошибка.";
}
