// The allocator inside a PPMd model's memory block, shared by variants H and
// I. The block holds the text area (the symbols seen so far) at its start
// and 12-byte units above it: contexts are taken from the top, symbol lists
// from below, freed blocks wait in 38 lists by size. When a request cannot be
// met, free neighbours are glued together; failing that, the model is
// restarted or cut back by its variant.
//
// Decoding depends on exactly when memory runs out, so every step here
// (gluing order, list order, where a block is split) follows the format's
// reference model; the variants differ in their free-block records and in
// how they glue.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "codec/ppmd_common.hpp"
#include "codec/ppmd_memory.hpp"

namespace pz::codec::ppmd {

enum class Variant { H, I };

template <Variant V>
class Heap {
 public:
  static constexpr std::uint32_t kEmptyStamp = 0xFFFFFFFF;

  void attach(const ModelMemory& m) {
    base = m.base();
    size = m.size();
    start = m.start_offset();
  }

  void* ptr(std::uint32_t off) const { return base + off; }
  std::uint32_t ref(const void* p) const { return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base); }
  static std::uint32_t units_bytes(unsigned nu) { return nu * kUnitSize; }
  static unsigned units_of(unsigned indx) { return kUnits.index_to_units[indx]; }
  static unsigned index_of(unsigned nu) { return kUnits.units_to_index[nu - 1]; }

  void reset() {
    free_list.fill(0);
    stamps.fill(0);
    text = start;
    hi_unit = text + size;
    lo_unit = units_start = hi_unit - size / 8 / kUnitSize * 7 * kUnitSize;
    glue_count = 0;
  }

  void insert_node(std::uint32_t node, unsigned indx) {
    if constexpr (V == Variant::H) {
      store32(node, free_list[indx]);
    } else {
      store32(node, kEmptyStamp);
      store32(node + 4, free_list[indx]);
      store32(node + 8, units_of(indx));
      ++stamps[indx];
    }
    free_list[indx] = node;
  }

  std::uint32_t remove_node(unsigned indx) {
    const std::uint32_t node = free_list[indx];
    if constexpr (V == Variant::H) {
      free_list[indx] = load32(node);
    } else {
      free_list[indx] = load32(node + 4);
      --stamps[indx];
    }
    return node;
  }

  // Frees the tail of a block of class `old_indx` beyond class `new_indx`.
  void split_block(std::uint32_t block, unsigned old_indx, unsigned new_indx) {
    const unsigned nu = units_of(old_indx) - units_of(new_indx);
    const std::uint32_t tail = block + units_bytes(units_of(new_indx));
    free_run(tail, nu);
  }

  // 0 when nothing is left.
  std::uint32_t alloc_units(unsigned indx) {
    if (free_list[indx] != 0) return remove_node(indx);
    const std::uint32_t bytes = units_bytes(units_of(indx));
    if (bytes <= hi_unit - lo_unit) {
      const std::uint32_t r = lo_unit;
      lo_unit += bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  std::uint32_t alloc_context() {
    if (hi_unit != lo_unit) return hi_unit -= kUnitSize;
    if (free_list[0] != 0) return remove_node(0);
    return alloc_units_rare(0);
  }

  std::uint32_t alloc_units_rare(unsigned indx) {
    if (glue_count == 0) {
      glue_free_blocks();
      if (free_list[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == kNumIndexes) {
        const std::uint32_t bytes = units_bytes(units_of(indx));
        --glue_count;
        if (units_start - text > bytes) return units_start -= bytes;
        return 0;
      }
    } while (free_list[i] == 0);
    const std::uint32_t r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }

  std::uint32_t shrink_units(std::uint32_t old, unsigned old_nu, unsigned new_nu) {
    const unsigned i0 = index_of(old_nu), i1 = index_of(new_nu);
    if (i0 == i1) return old;
    if (free_list[i1] != 0) {
      const std::uint32_t moved = remove_node(i1);
      std::memcpy(ptr(moved), ptr(old), units_bytes(new_nu));
      insert_node(old, i0);
      return moved;
    }
    split_block(old, i0, i1);
    return old;
  }

  // A symbol list of `old_nu` units that must hold one unit more: moved to a
  // block of the next class when its own class is too small. 0 when no
  // memory is left.
  std::uint32_t grow_by_one_unit(std::uint32_t old, unsigned old_nu) {
    const unsigned i = index_of(old_nu);
    if (i == index_of(old_nu + 1)) return old;
    const std::uint32_t moved = alloc_units(i + 1);
    if (moved == 0) return 0;
    std::memcpy(ptr(moved), ptr(old), units_bytes(old_nu));
    insert_node(old, i);
    return moved;
  }

  // ---- variant I only ----

  void free_units(std::uint32_t block, unsigned nu) { insert_node(block, index_of(nu)); }

  void special_free_unit(std::uint32_t block) {
    if (block != units_start)
      insert_node(block, 0);
    else
      units_start += kUnitSize;
  }

  // Moves a block that lies low in memory into a free block of its class
  // higher up, so that the text area can grow into the place it held.
  std::uint32_t move_units_up(std::uint32_t old, unsigned nu) {
    const unsigned indx = index_of(nu);
    if (old > units_start + 16 * 1024 || old > free_list[indx]) return old;
    const std::uint32_t moved = remove_node(indx);
    std::memcpy(ptr(moved), ptr(old), units_bytes(nu));
    if (old != units_start)
      insert_node(old, indx);
    else
      units_start += units_bytes(units_of(indx));
    return moved;
  }

  // Gives the free blocks just above the text area to the text area.
  void expand_text_area() {
    std::array<std::uint32_t, kNumIndexes> count{};
    if (lo_unit != hi_unit) store32(lo_unit, 0);
    std::uint32_t node = units_start;
    while (load32(node) == kEmptyStamp) {
      store32(node, 0);
      const std::uint32_t nu = load32(node + 8);
      ++count[index_of(nu)];
      node += units_bytes(nu);
    }
    units_start = node;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      std::uint32_t* link = &free_list[i];
      while (count[i] != 0) {
        std::uint32_t n = *link;
        while (load32(n) == 0) {
          *link = load32(n + 4);
          n = *link;
          --stamps[i];
          if (--count[i] == 0) break;
        }
        link = link_of(n);
      }
    }
  }

  std::uint32_t used_memory() const {
    std::uint32_t units = 0;
    for (unsigned i = 0; i < kNumIndexes; ++i) units += stamps[i] * units_of(i);
    return size - (hi_unit - lo_unit) - (units_start - text) - units_bytes(units);
  }

  std::uint8_t* base = nullptr;
  std::uint32_t size = 0;
  std::uint32_t start = 0;  // offset of the text area
  std::uint32_t text = 0, units_start = 0, lo_unit = 0, hi_unit = 0;
  std::uint32_t glue_count = 0;
  std::array<std::uint32_t, kNumIndexes> free_list{};
  std::array<std::uint32_t, kNumIndexes> stamps{};  // blocks per free list (variant I)

 private:
  std::uint32_t load32(std::uint32_t off) const {
    std::uint32_t v;
    std::memcpy(&v, base + off, 4);
    return v;
  }
  void store32(std::uint32_t off, std::uint32_t v) { std::memcpy(base + off, &v, 4); }
  std::uint16_t load16(std::uint32_t off) const {
    std::uint16_t v;
    std::memcpy(&v, base + off, 2);
    return v;
  }
  void store16(std::uint32_t off, std::uint16_t v) { std::memcpy(base + off, &v, 2); }
  // Where a variant-I free node keeps its link.
  std::uint32_t* link_of(std::uint32_t node) { return reinterpret_cast<std::uint32_t*>(base + node + 4); }

  // Frees `nu` units (1..128) at `block` as at most two blocks of listed sizes.
  void free_run(std::uint32_t block, unsigned nu) {
    unsigned i = index_of(nu);
    if (units_of(i) != nu) {
      const unsigned k = units_of(--i);
      insert_node(block + units_bytes(k), nu - k - 1);
    }
    insert_node(block, i);
  }

  void glue_free_blocks() {
    if constexpr (V == Variant::H)
      glue_h();
    else
      glue_i();
  }

  // Variant H: free blocks become a doubly linked list of records
  // {stamp 0, units, next, prev}; each absorbs the free blocks that follow it
  // in memory while the sum stays below 65,536 units. The spare unit after
  // the model is the list head, and with the unit at lo_unit a stop mark.
  void glue_h() {
    const std::uint32_t head = start + size;
    std::uint32_t n = head;
    glue_count = 255;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      const auto nu = static_cast<std::uint16_t>(units_of(i));
      std::uint32_t next = free_list[i];
      free_list[i] = 0;
      while (next != 0) {
        const std::uint32_t node = next;
        store32(node + 4, n);
        store32(n + 8, node);
        n = node;
        next = load32(node);
        store16(node, 0);
        store16(node + 2, nu);
      }
    }
    store16(head, 1);
    store32(head + 4, n);
    store32(n + 8, head);
    if (lo_unit != hi_unit) store16(lo_unit, 1);

    while (n != head) {
      const std::uint32_t node = n;
      std::uint32_t nu = load16(node + 2);
      for (;;) {
        const std::uint32_t node2 = node + units_bytes(nu);
        nu += load16(node2 + 2);
        if (load16(node2) != 0 || nu >= 0x10000) break;
        const std::uint32_t prev2 = load32(node2 + 8), next2 = load32(node2 + 4);
        store32(prev2 + 4, next2);
        store32(next2 + 8, prev2);
        store16(node + 2, static_cast<std::uint16_t>(nu));
      }
      n = load32(node + 4);
    }

    for (n = load32(head + 4); n != head;) {
      std::uint32_t node = n;
      const std::uint32_t next = load32(node + 4);
      unsigned nu = load16(node + 2);
      for (; nu > 128; nu -= 128, node += units_bytes(128)) insert_node(node, kNumIndexes - 1);
      free_run(node, nu);
      n = next;
    }
  }

  // Variant I: free blocks carry {stamp, next, units}; each absorbs the free
  // blocks that follow it in memory (the absorbed ones keep 0 units and are
  // passed over). The unit at lo_unit is a stop mark; the order-0 context
  // always holds the top unit.
  void glue_i() {
    std::uint32_t head = 0;
    std::uint32_t* link = &head;
    glue_count = 1 << 13;
    stamps.fill(0);
    if (lo_unit != hi_unit) store32(lo_unit, 0);
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      std::uint32_t next = free_list[i];
      free_list[i] = 0;
      while (next != 0) {
        const std::uint32_t node = next;
        std::uint32_t nu = load32(node + 8);
        if (nu != 0) {
          *link = node;
          link = link_of(node);
          for (;;) {
            const std::uint32_t node2 = node + units_bytes(nu);
            if (load32(node2) != kEmptyStamp) break;
            nu += load32(node2 + 8);
            store32(node2 + 8, 0);
            store32(node + 8, nu);
          }
        }
        next = load32(node + 4);
      }
    }
    *link = 0;

    while (head != 0) {
      std::uint32_t node = head;
      head = load32(node + 4);
      std::uint32_t nu = load32(node + 8);
      if (nu == 0) continue;
      for (; nu > 128; nu -= 128, node += units_bytes(128)) insert_node(node, kNumIndexes - 1);
      free_run(node, nu);
    }
  }
};

}  // namespace pz::codec::ppmd
