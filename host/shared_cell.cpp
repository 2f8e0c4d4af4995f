/*
 * Keeps one signed 64-bit number in shared memory, where processes that map the same region change
 * it without a lock. A new cell writes a magic word and the starting value; a cell rebuilt by
 * load() checks the magic word and leaves the value as it finds it.
 */
#include "host/shared_cell.h"

#include <atomic>
#include <stdexcept>

#include "host/shm.h"

namespace host {

namespace {

constexpr std::uint32_t kCellMagic = 0x4c4c4543;  // "CELL"

struct CellLayout {
    std::uint32_t magic;
    std::atomic<std::int64_t> value;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the cell must be lock-free across processes");

CellLayout& layout(const std::shared_ptr<SharedMemory>& mem) {
    return *reinterpret_cast<CellLayout*>(mem->data());
}

}  // namespace

SharedCell::SharedCell(std::int64_t initial) : mem_(SharedMemory::create("corvane-cell", sizeof(CellLayout))) {
    CellLayout* c = new (mem_->data()) CellLayout{kCellMagic, {}};
    c->value.store(initial);
}

SharedCell::SharedCell(std::shared_ptr<SharedMemory> mem) : mem_(std::move(mem)) {
    // The size is tested first, since reading the magic word from a smaller region would run past
    // its end.
    if (mem_->bytes() < sizeof(CellLayout) || layout(mem_).magic != kCellMagic)
        throw std::invalid_argument("received memory is not a shared cell");
}

std::int64_t SharedCell::load() const { return layout(mem_).value.load(); }

void SharedCell::store(std::int64_t v) { layout(mem_).value.store(v); }

// fetch_add returns the value before the addition, so delta is added again: 5 with delta -2
// returns 3, whatever other processes do meanwhile.
std::int64_t SharedCell::add(std::int64_t delta) { return layout(mem_).value.fetch_add(delta) + delta; }

bool SharedCell::decrement_if_positive() {
    auto& value = layout(mem_).value;
    std::int64_t v = value.load();
    // A failed exchange reloads v, so the sign is tested afresh on each try. When two processes
    // race on 1, one takes it to 0 and the other then reads 0 and returns false.
    while (v > 0)
        if (value.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

Value SharedCell::save(ArgWriter& w) const {
    Dict desc{{"kind", "SharedCell"}};
    mem_->describe(w, desc);
    return desc;
}

std::shared_ptr<SharedCell> SharedCell::load(ArgReader& r, const Value& desc) {
    return std::shared_ptr<SharedCell>(
        new SharedCell(SharedMemory::from_description(r, expect_kind(desc, "SharedCell"))));
}

}  // namespace host
