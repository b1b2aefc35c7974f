// The Stream module's entry table and names, in bytecode-index order.
#include "lib/system/stream_module.h"

#include "lib/system/stream_entries.h"

namespace kestro {

namespace {

// These masks fill the signatures below, each laid out as the result type followed by the
// parameter types in braces. The values combine with |, so one slot can admit several types. In a
// signature's name the part before the underscore is the result and the part after it the
// parameters, so kB_StI gives a bool from a stream and an integer.
constexpr uint32_t ST = TYPE_STREAM;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
// F as a parameter is a function, the callback of ReadAsync and ReadLineAsync. The result part of
// kF_StB is a float instead, spelled TYPE_FLOAT there.
constexpr uint32_t F = TYPE_FUNCTION;
constexpr uint32_t O = TYPE_OBJECT;
// Matches StreamWriteAsync, which takes its bytes from a string or a block and raises
// ERR_INVALID_ARGUMENTS for anything else.
constexpr uint32_t DATA = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t NUM = TYPE_FLOAT | TYPE_INT;
constexpr TypeSignature kSt_SS = {ST, {S, S}, 0};
constexpr TypeSignature kB_St = {B, {ST}, 0};
// The integer is the result on success only: Tell, Size, Peek and the one-byte and varint reads
// return nil for a closed stream or a failed read, so callers must tell nil from 0.
constexpr TypeSignature kI_St = {I, {ST}, 0};
// WriteVarint sends seven bits a byte, low bits first, with the high bit set on all but the last:
// 300 goes out as 0xAC 0x02. A negative integer is encoded as its 64-bit pattern and takes ten
// bytes.
constexpr TypeSignature kB_StI = {B, {ST, I}, 0};
constexpr TypeSignature kS_StI = {S, {ST, I}, 0};
constexpr TypeSignature kB_StS = {B, {ST, S}, 0};
constexpr TypeSignature kB_StII = {B, {ST, I, I}, 0};
constexpr TypeSignature kSt_SSI = {ST, {S, S, I}, 0};
constexpr TypeSignature kFiber_SSI = {TYPE_FIBER, {S, S, I}, 0};
constexpr TypeSignature kSt_SISS = {ST, {S, I, S, S}, 0};
// After the stream come the length, the timeout and the callback, the order in which
// StreamReadAsync reads args[1] to args[3]. The declared result is a fiber, though the C++
// function returns nil once the slot is armed and the await claims the value.
constexpr TypeSignature kFiber_StIIF = {TYPE_FIBER, {ST, I, I, F}, 0};
constexpr TypeSignature kFiber_StDI = {TYPE_FIBER, {ST, DATA, I}, 0};
constexpr TypeSignature kB_StStI = {B, {ST, ST, I}, 0};
constexpr TypeSignature kBlock_StII = {TYPE_BLOCK, {ST, I, I}, 0};
constexpr TypeSignature kB_StD = {B, {ST, DATA}, 0};
constexpr TypeSignature kS_St = {S, {ST}, 0};
constexpr TypeSignature kI_StBlockI = {I, {ST, TYPE_BLOCK, I}, 0};
constexpr TypeSignature kBlock_StI = {TYPE_BLOCK, {ST, I}, 0};
// Pipe's array holds the read end at index 0 and the write end at index 1.
constexpr TypeSignature kA = {TYPE_ARRAY, {}, 0};
constexpr TypeSignature kSt_SII = {ST, {S, I, I}, 0};
constexpr TypeSignature kSt_St = {ST, {ST}, 0};
constexpr TypeSignature kI_StSII = {I, {ST, S, I, I}, 0};
// The bool selects big-endian order, and leaving it out means little-endian: bytes 0x01 0x02 read
// by ReadU16 give 258 with true and 513 without. ReadU64 returns the same 64 bits as a signed
// integer, so eight 0xFF bytes read as -1.
constexpr TypeSignature kI_StB = {I, {ST, B}, 0};
// The integer is cut to the member's width without an error, so WriteU16 of 65537 sends the value
// 1.
constexpr TypeSignature kB_StIB = {B, {ST, I, B}, 0};
constexpr TypeSignature kB_StB = {B, {ST, B}, 0};
constexpr TypeSignature kF_StB = {TYPE_FLOAT, {ST, B}, 0};
// An integer is accepted too because the encoder converts the value to a float first; WriteF32
// then rounds it to single precision.
constexpr TypeSignature kB_StNB = {B, {ST, NUM, B}, 0};
constexpr TypeSignature kSt = {ST, {}, 0};
constexpr TypeSignature kI = {I, {}, 0};
constexpr TypeSignature kSt_SIO = {ST, {S, I, O}, 0};
constexpr TypeSignature kSt_StO = {ST, {ST, O}, 0};
constexpr TypeSignature kB = {B, {}, 0};
constexpr TypeSignature kS = {S, {}, 0};
constexpr TypeSignature kFiber_StIF = {TYPE_FIBER, {ST, I, F}, 0};
constexpr TypeSignature kFiber_SIO = {TYPE_FIBER, {S, I, O}, 0};
constexpr TypeSignature kO_St = {O, {ST}, 0};

// The two counts after each function are its required and its optional arguments, and their sum
// equals the number of parameters in the signature. Functions read required arguments without
// looking at argc, as StreamSeek does with args[1], but must test argc before an optional one;
// lowering a required count therefore needs a matching check in the function. WriteAsync requires
// only the stream, yet a call without data raises an error. Since position is the bytecode index,
// reordering entries would make existing bytecode call other functions.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(StreamOpen, 2, 0, 0, &kSt_SS),                 // 0
    BuiltinFunctionEntry(StreamClose, 1, 0, 0, &kB_St),                 // 1
    BuiltinFunctionEntry(StreamReadByte, 1, 0, 0, &kI_St),              // 2
    BuiltinFunctionEntry(StreamWriteByte, 2, 0, 0, &kB_StI),            // 3
    BuiltinFunctionEntry(StreamReadString, 2, 0, 0, &kS_StI),           // 4
    BuiltinFunctionEntry(StreamWriteString, 2, 0, 0, &kB_StS),          // 5
    BuiltinFunctionEntry(StreamSeek, 2, 1, 0, &kB_StII),                // 6
    BuiltinFunctionEntry(StreamTell, 1, 0, 0, &kI_St),                  // 7
    BuiltinFunctionEntry(StreamConnect, 3, 0, 0, &kSt_SSI),             // 8
    BuiltinFunctionEntry(StreamConnectAsync, 3, 0, 0, &kFiber_SSI),     // 9
    BuiltinFunctionEntry(StreamFlush, 1, 0, 0, &kB_St),                 // 10
    BuiltinFunctionEntry(StreamOpenSerial, 2, 2, 0, &kSt_SISS),         // 11
    BuiltinFunctionEntry(StreamReadAsync, 1, 3, 0, &kFiber_StIIF),      // 12
    BuiltinFunctionEntry(StreamWriteAsync, 1, 2, 0, &kFiber_StDI),      // 13
    BuiltinFunctionEntry(StreamIsOpen, 1, 0, 0, &kB_St),                // 14
    BuiltinFunctionEntry(StreamCopy, 2, 1, 0, &kB_StStI),               // 15
    BuiltinFunctionEntry(StreamReadAll, 1, 2, 0, &kBlock_StII),         // 16
    BuiltinFunctionEntry(StreamWriteAll, 2, 0, 0, &kB_StD),             // 17
    BuiltinFunctionEntry(StreamReadLine, 1, 0, 0, &kS_St),              // 18
    BuiltinFunctionEntry(StreamWriteBytes, 3, 0, 0, &kI_StBlockI),      // 19
    BuiltinFunctionEntry(StreamReadBytes, 2, 0, 0, &kBlock_StI),        // 20
    BuiltinFunctionEntry(StreamPipe, 0, 0, 0, &kA),                     // 21
    BuiltinFunctionEntry(StreamListen, 2, 1, 0, &kSt_SII),              // 22
    BuiltinFunctionEntry(StreamAccept, 1, 0, 0, &kSt_St),               // 23
    BuiltinFunctionEntry(StreamSetTimeout, 2, 1, 0, &kB_StII),          // 24
    BuiltinFunctionEntry(StreamSendFile, 2, 2, 0, &kI_StSII),           // 25
    BuiltinFunctionEntry(StreamReadU8, 1, 0, 0, &kI_St),                // 26
    BuiltinFunctionEntry(StreamReadU16, 1, 1, 0, &kI_StB),              // 27
    BuiltinFunctionEntry(StreamReadU32, 1, 1, 0, &kI_StB),              // 28
    BuiltinFunctionEntry(StreamReadU64, 1, 1, 0, &kI_StB),              // 29
    BuiltinFunctionEntry(StreamWriteU8, 2, 0, 0, &kB_StI),              // 30
    BuiltinFunctionEntry(StreamWriteU16, 2, 1, 0, &kB_StIB),            // 31
    BuiltinFunctionEntry(StreamWriteU32, 2, 1, 0, &kB_StIB),            // 32
    BuiltinFunctionEntry(StreamWriteU64, 2, 1, 0, &kB_StIB),            // 33
    BuiltinFunctionEntry(StreamWaitReadable, 1, 1, 0, &kB_StI),         // 34
    BuiltinFunctionEntry(StreamPeek, 1, 0, 0, &kI_St),                  // 35
    BuiltinFunctionEntry(StreamShutdown, 2, 0, 0, &kB_StS),             // 36
    BuiltinFunctionEntry(StreamPeerAddr, 1, 0, 0, &kS_St),              // 37
    BuiltinFunctionEntry(StreamLocalAddr, 1, 0, 0, &kS_St),             // 38
    BuiltinFunctionEntry(StreamSetNoDelay, 2, 0, 0, &kB_StB),           // 39
    BuiltinFunctionEntry(StreamSetKeepAlive, 2, 0, 0, &kB_StB),         // 40
    BuiltinFunctionEntry(StreamSize, 1, 0, 0, &kI_St),                  // 41
    BuiltinFunctionEntry(StreamTruncate, 2, 0, 0, &kB_StI),             // 42
    BuiltinFunctionEntry(StreamReadI8, 1, 0, 0, &kI_St),                // 43
    BuiltinFunctionEntry(StreamReadI16, 1, 1, 0, &kI_StB),              // 44
    BuiltinFunctionEntry(StreamReadI32, 1, 1, 0, &kI_StB),              // 45
    BuiltinFunctionEntry(StreamReadI64, 1, 1, 0, &kI_StB),              // 46
    BuiltinFunctionEntry(StreamReadF32, 1, 1, 0, &kF_StB),              // 47
    BuiltinFunctionEntry(StreamReadF64, 1, 1, 0, &kF_StB),              // 48
    BuiltinFunctionEntry(StreamWriteF32, 2, 1, 0, &kB_StNB),            // 49
    BuiltinFunctionEntry(StreamWriteF64, 2, 1, 0, &kB_StNB),            // 50
    BuiltinFunctionEntry(StreamReadVarint, 1, 0, 0, &kI_St),            // 51
    BuiltinFunctionEntry(StreamWriteVarint, 2, 0, 0, &kB_StI),          // 52
    BuiltinFunctionEntry(StreamStdin, 0, 0, 0, &kSt),                   // 53
    BuiltinFunctionEntry(StreamStdout, 0, 0, 0, &kSt),                  // 54
    BuiltinFunctionEntry(StreamStderr, 0, 0, 0, &kSt),                  // 55
    BuiltinFunctionEntry(StreamLastError, 0, 0, 0, &kI),                // 56
    BuiltinFunctionEntry(StreamConnectTls, 2, 1, 0, &kSt_SIO),          // 57
    BuiltinFunctionEntry(StreamAcceptTls, 2, 0, 0, &kSt_StO),           // 58
    BuiltinFunctionEntry(StreamTlsServerAvailable, 0, 0, 0, &kB),       // 59
    BuiltinFunctionEntry(StreamTlsLastError, 0, 0, 0, &kS),             // 60
    BuiltinFunctionEntry(StreamReadLineAsync, 1, 2, 0, &kFiber_StIF),   // 61
    BuiltinFunctionEntry(StreamConnectTlsAsync, 2, 1, 0, &kFiber_SIO),  // 62
    BuiltinFunctionEntry(StreamTlsPeerCert, 1, 0, 0, &kO_St),           // 63
};

// Runs parallel to kEntries: the name at index i belongs to the entry at index i. With six names
// to a row, the third row starts at index 12 with ReadAsync.
constexpr const char* kNames[] = {
    "Open",         "Close",         "ReadByte",      "WriteByte",      "ReadString",  "WriteString",
    "Seek",         "Tell",          "Connect",       "ConnectAsync",   "Flush",       "OpenSerial",
    "ReadAsync",    "WriteAsync",    "IsOpen",        "Copy",           "ReadAll",     "WriteAll",
    "ReadLine",     "WriteBytes",    "ReadBytes",     "Pipe",           "Listen",      "Accept",
    "SetTimeout",   "SendFile",      "ReadU8",        "ReadU16",        "ReadU32",     "ReadU64",
    "WriteU8",      "WriteU16",      "WriteU32",      "WriteU64",       "WaitReadable", "Peek",
    "Shutdown",     "PeerAddr",      "LocalAddr",     "SetNoDelay",     "SetKeepAlive", "Size",
    "Truncate",     "ReadI8",        "ReadI16",       "ReadI32",        "ReadI64",     "ReadF32",
    "ReadF64",      "WriteF32",      "WriteF64",      "ReadVarint",     "WriteVarint", "Stdin",
    "Stdout",       "Stderr",        "LastError",     "ConnectTls",     "AcceptTls",   "TlsServerAvailable",
    "TlsLastError", "ReadLineAsync", "ConnectTlsAsync", "TlsPeerCert",
};
// These checks catch a missing or extra element at compile time, but not two swapped ones, which
// would bind names to the wrong functions.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 64);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 64);

}  // namespace

// The count is written out here and is not covered by the assertions, so a new entry means
// changing both tables, both assertions and this number together.
const BuiltinModule StreamModule = {"Stream", kEntries, kNames, 64};

}  // namespace kestro
