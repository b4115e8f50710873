// This unit holds the store's Russian messages: it is compiled to Windows-1251.
#include "libs/uStoreLib.h"

// The literals are returned byte for byte in the character set this unit is compiled to; callers
// get no conversion.
std::string StoreErrorText(int32_t Code) {
  switch (Code) {
    case 0: return "Нет ошибок";
    case 1: return "Отсутствует хранилище данных (файл, ключ и т.д.)";
    case 2: return "Выход за границы файла при чтении или записи";
    case 3: return "Неверный идентификатор хранилища данных (файл, ключ и т.д.)";
    case 5: return "Ошибка чтения ключа";
    case 6: return "Ошибка записи ключа";
    case 7: return "Библиотека QK.dll не инициализирована";
    case 252: return "Не найдена библиотека QK.DLL";
    case 254: return "Внутренняя ошибка в библиотеке QK.dll";
    case 255: return "В библиотеке QK.DLL не найдена требуемая функция";
    // Takes the gaps between the known codes too, such as 4 and 253, so no code gives an empty
    // text.
    default: return "Неизвестная ошибка.";
  }
}
