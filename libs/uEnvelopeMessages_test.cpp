// Compiled to Windows-1251 like the message table itself, so the expected texts below are the
// bytes the service writes.
#include <gtest/gtest.h>

#include <climits>

#include "libs/uEnvelopeLib.h"

namespace {

TEST(EnvelopeErrorTextTest, EachCodeHasItsText) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "Нет ошибок"},
      {1, "Данный тип шифрования не поддерживается"},
      {8, "Не достаточно места для размещения ответа."},
      {9, "Неправильная цифровая подпись."},
      {252, "Не найдена библиотека VX.DLL"},
      {254, "Внутренняя ошибка в библиотеке VX.dll"},
      {255, "В библиотеке VX.DLL не найдена требуемая функция"},
      {2, "Неизвестная ошибка."},
      {253, "Неизвестная ошибка."},
      {256, "Неизвестная ошибка."},
      {-1, "Неизвестная ошибка."},
      {INT32_MIN, "Неизвестная ошибка."},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeErrorText(c.code), c.text) << c.code;
}

TEST(EnvelopeErrorTextTest, TextsAreWindows1251Bytes) {
  EXPECT_EQ(EnvelopeErrorText(0), "\xCD\xE5\xF2 \xEE\xF8\xE8\xE1\xEE\xEA");
}

}  // namespace
