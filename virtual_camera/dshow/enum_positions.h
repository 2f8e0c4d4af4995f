// The enumerators of the layer (a filter's pins, the media types a pin
// offers): one COM enumerator over an object's items by position 0, 1, ...,
// which keeps its position and holds the object with a reference for its
// own life.
#pragma once

#include "virtual_camera/dshow/unknown.h"  // windows.h, dshow.h

// `Items` says what is enumerated:
//   Owner                        the object whose items are enumerated
//   Item                         what Next hands out (IPin*, AM_MEDIA_TYPE*)
//   static const IID& Iid()      the enumerator's interface
//   static constexpr kName       the object name
//   static HRESULT Fetch(Owner*, int position, Item* out)
//       S_OK: `*out` is the item at `position` (with its own reference or
//       copy); S_FALSE: no item there, the next position may hold one;
//       VFW_S_NO_MORE_ITEMS: the end; a failure: Next stops and returns it.
//   static bool Exists(Owner*, int position)   a position Skip may pass
template <class Interface, class Items>
class CEnumPositions : public CUnknown, public Interface {
public:
    using Owner = typename Items::Owner;
    using Item = typename Items::Item;

    CEnumPositions(Owner* owner, int position) : CUnknown(Items::kName, nullptr), m_owner(owner), m_position(position) {
        m_owner->AddRef();
    }
    ~CEnumPositions() override { m_owner->Release(); }

    // A new enumerator of `owner` at `position`, handed out through `out`.
    static HRESULT Create(Owner* owner, int position, Interface** out) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return dshow::Guard([&] {
            auto* e = new CEnumPositions(owner, position);
            return GetInterface(static_cast<Interface*>(e), reinterpret_cast<void**>(out));
        });
    }

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == Items::Iid()) return GetInterface(static_cast<Interface*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* items, ULONG* fetched) override {
        if (items == nullptr) return E_POINTER;
        if (fetched == nullptr && count != 1) return E_POINTER;
        return dshow::Guard([&] {
            ULONG n = 0;
            HRESULT result = S_OK;
            while (n < count) {
                const HRESULT hr = Items::Fetch(m_owner, m_position, &items[n]);
                if (hr == VFW_S_NO_MORE_ITEMS) break;
                if (FAILED(hr)) {
                    result = hr;
                    break;
                }
                ++m_position;
                if (hr == S_OK) ++n;
            }
            if (fetched != nullptr) *fetched = n;
            if (FAILED(result)) return result;
            return n == count ? S_OK : S_FALSE;
        });
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        return dshow::Guard([&] {
            for (ULONG i = 0; i < count; ++i) {
                if (!Items::Exists(m_owner, m_position)) return S_FALSE;
                ++m_position;
            }
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        m_position = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override { return Create(m_owner, m_position, copy); }

private:
    Owner* m_owner;
    int m_position;
};
