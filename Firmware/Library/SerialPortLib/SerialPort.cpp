// COM1, a 16550 UART at I/O port 0x3F8.
#include <FlashLayout.h>
#include <Library/IoLib.h>
#include <Library/SerialPortLib.h>

namespace {

// Registers, as offsets from the base port.
constexpr UINT16 kData = 0;          // transmit holding (divisor low with DLAB)
constexpr UINT16 kInterruptEnable = 1;  // (divisor high with DLAB)
constexpr UINT16 kFifoControl = 2;
constexpr UINT16 kLineControl = 3;
constexpr UINT16 kModemControl = 4;
constexpr UINT16 kLineStatus = 5;

constexpr UINT8 kLineControlDlab = 0x80;
constexpr UINT8 kLineControl8N1 = 0x03;
constexpr UINT8 kFifoEnableAndClear = 0x07;
constexpr UINT8 kModemDtrRts = 0x03;
constexpr UINT8 kLineStatusTransmitterEmpty = 0x20;
constexpr UINT16 kDivisor115200 = 1;  // 1.8432 MHz / 16 / 115200

constexpr UINT16 Port(UINT16 Register) { return flash_layout::kCom1Port + Register; }

VOID WriteByte(UINT8 Byte) {
  while ((IoRead8(Port(kLineStatus)) & kLineStatusTransmitterEmpty) == 0) {
  }
  IoWrite8(Port(kData), Byte);
}

}  // namespace

VOID SerialPortInitialize() {
  IoWrite8(Port(kInterruptEnable), 0);
  IoWrite8(Port(kLineControl), kLineControlDlab);
  IoWrite8(Port(kData), static_cast<UINT8>(kDivisor115200 & 0xFF));
  IoWrite8(Port(kInterruptEnable), static_cast<UINT8>(kDivisor115200 >> 8));
  IoWrite8(Port(kLineControl), kLineControl8N1);
  IoWrite8(Port(kFifoControl), kFifoEnableAndClear);
  IoWrite8(Port(kModemControl), kModemDtrRts);
}

VOID SerialPortWrite(const CHAR8* Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Buffer[Index] == '\n') WriteByte('\r');
    WriteByte(static_cast<UINT8>(Buffer[Index]));
  }
}

VOID SerialPortWriteString(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != '\0') ++Length;
  SerialPortWrite(String, Length);
}

VOID SerialPortWriteHex(UINT32 Value, UINTN Digits) {
  if (Digits < 1) Digits = 1;
  if (Digits > 8) Digits = 8;
  CHAR8 Text[10] = {'0', 'x'};
  for (UINTN Index = 0; Index < Digits; ++Index) {
    const UINT32 Nibble = (Value >> (4 * (Digits - 1 - Index))) & 0xF;
    Text[2 + Index] = static_cast<CHAR8>(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10);
  }
  SerialPortWrite(Text, 2 + Digits);
}
