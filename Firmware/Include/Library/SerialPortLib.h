// COM1 of the PC, a 16550 UART: the firmware's console. Every write waits
// for the transmitter, so nothing is lost whatever the line speed.
#pragma once
#include <Uefi.h>

// Sets 115200 baud, 8 data bits, no parity, 1 stop bit, FIFOs on.
VOID SerialPortInitialize();
VOID SerialPortWrite(const CHAR8* Buffer, UINTN Length);
// A NUL-terminated string; "\n" goes out as "\r\n".
VOID SerialPortWriteString(const CHAR8* String);
// Value as 0x followed by exactly Digits upper-case hex digits (1..8).
VOID SerialPortWriteHex(UINT32 Value, UINTN Digits);
