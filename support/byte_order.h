// Byte-order helpers: read and write fixed-width integers and doubles at an
// offset of a byte span. Every on-disk layout of the engine goes through
// these (little-endian); index keys use the big-endian variants, whose
// unsigned byte order is value order. Stateless; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zeprim {

namespace byte_order_detail {
// Builds the value from the last byte down, so p[0] lands in the lowest eight bits. For example,
// bytes 34 12 read as uint16_t give 0x1234.
template <typename T>
inline T LoadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = sizeof(T); i > 0; --i) v = static_cast<T>((v << 8) | p[i - 1]);
  return v;
}
// Writes the lowest byte first; a one-byte T needs no shift.
template <typename T>
inline void StoreLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    if constexpr (sizeof(T) > 1) v = static_cast<T>(v >> 8);
  }
}
// p[0] becomes the most significant byte. Comparing two keys byte by byte as unsigned therefore
// compares the unsigned values.
template <typename T>
inline T LoadBE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
template <typename T>
inline void StoreBE(uint8_t* p, T v) {
  for (size_t i = sizeof(T); i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(v & 0xFF);
    if constexpr (sizeof(T) > 1) v = static_cast<T>(v >> 8);
  }
}
}  // namespace byte_order_detail

// Little-endian readers. The offset plus the width must lie inside the span
// (the caller checks sizes; a debug build asserts through span indexing).
inline uint8_t GetU8(std::span<const uint8_t> b, size_t off) { return b[off]; }
// The byte is read as two's complement: 0xFF gives -1.
inline int8_t GetI8(std::span<const uint8_t> b, size_t off) { return static_cast<int8_t>(b[off]); }
inline uint16_t GetU16(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadLE<uint16_t>(&b[off]);
}
inline int16_t GetI16(std::span<const uint8_t> b, size_t off) {
  // The signed readers convert the unsigned result modulo 2^N, so bytes FE FF read as GetI16 give
  // -2.
  return static_cast<int16_t>(GetU16(b, off));
}
inline uint32_t GetU32(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadLE<uint32_t>(&b[off]);
}
inline int32_t GetI32(std::span<const uint8_t> b, size_t off) {
  return static_cast<int32_t>(GetU32(b, off));
}
inline uint64_t GetU64(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadLE<uint64_t>(&b[off]);
}
inline int64_t GetI64(std::span<const uint8_t> b, size_t off) {
  return static_cast<int64_t>(GetU64(b, off));
}
// bit_cast copies the eight stored bits into the double without any numeric conversion, so every
// bit pattern, including NaNs, round-trips through PutDouble.
inline double GetDouble(std::span<const uint8_t> b, size_t off) {
  return std::bit_cast<double>(GetU64(b, off));
}

// Little-endian writers.
inline void PutU8(std::span<uint8_t> b, size_t off, uint8_t v) { b[off] = v; }
inline void PutI8(std::span<uint8_t> b, size_t off, int8_t v) { b[off] = static_cast<uint8_t>(v); }
inline void PutU16(std::span<uint8_t> b, size_t off, uint16_t v) {
  byte_order_detail::StoreLE<uint16_t>(&b[off], v);
}
inline void PutI16(std::span<uint8_t> b, size_t off, int16_t v) {
  // The signed writers store the two's complement form: -2 as a 16-bit value is written as FE FF.
  PutU16(b, off, static_cast<uint16_t>(v));
}
inline void PutU32(std::span<uint8_t> b, size_t off, uint32_t v) {
  byte_order_detail::StoreLE<uint32_t>(&b[off], v);
}
inline void PutI32(std::span<uint8_t> b, size_t off, int32_t v) {
  PutU32(b, off, static_cast<uint32_t>(v));
}
inline void PutU64(std::span<uint8_t> b, size_t off, uint64_t v) {
  byte_order_detail::StoreLE<uint64_t>(&b[off], v);
}
inline void PutI64(std::span<uint8_t> b, size_t off, int64_t v) {
  PutU64(b, off, static_cast<uint64_t>(v));
}
inline void PutDouble(std::span<uint8_t> b, size_t off, double v) {
  PutU64(b, off, std::bit_cast<uint64_t>(v));
}

// Big-endian variants, for index keys.
inline uint16_t GetU16BE(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadBE<uint16_t>(&b[off]);
}
inline uint32_t GetU32BE(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadBE<uint32_t>(&b[off]);
}
// A negative value has its top bit set, so its big-endian bytes sort after every non-negative
// value: -1 (FF FF FF FF) sorts after 1 under unsigned byte order.
inline int32_t GetI32BE(std::span<const uint8_t> b, size_t off) {
  return static_cast<int32_t>(GetU32BE(b, off));
}
inline uint64_t GetU64BE(std::span<const uint8_t> b, size_t off) {
  return byte_order_detail::LoadBE<uint64_t>(&b[off]);
}
inline int64_t GetI64BE(std::span<const uint8_t> b, size_t off) {
  return static_cast<int64_t>(GetU64BE(b, off));
}
// These are raw IEEE bits; negative doubles do not sort by value under unsigned byte order of
// these bytes.
inline double GetDoubleBE(std::span<const uint8_t> b, size_t off) {
  return std::bit_cast<double>(GetU64BE(b, off));
}
inline void PutU16BE(std::span<uint8_t> b, size_t off, uint16_t v) {
  byte_order_detail::StoreBE<uint16_t>(&b[off], v);
}
inline void PutU32BE(std::span<uint8_t> b, size_t off, uint32_t v) {
  byte_order_detail::StoreBE<uint32_t>(&b[off], v);
}
inline void PutI32BE(std::span<uint8_t> b, size_t off, int32_t v) {
  PutU32BE(b, off, static_cast<uint32_t>(v));
}
inline void PutU64BE(std::span<uint8_t> b, size_t off, uint64_t v) {
  byte_order_detail::StoreBE<uint64_t>(&b[off], v);
}
inline void PutI64BE(std::span<uint8_t> b, size_t off, int64_t v) {
  PutU64BE(b, off, static_cast<uint64_t>(v));
}
inline void PutDoubleBE(std::span<uint8_t> b, size_t off, double v) {
  PutU64BE(b, off, std::bit_cast<uint64_t>(v));
}

}  // namespace zeprim
