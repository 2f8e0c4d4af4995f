/*
 * Manages AM_MEDIA_TYPE values that own two things: a format block in COM task memory and a
 * reference on pUnk. The free functions copy and release plain structures, and CMediaType builds
 * its copying, assignment and destruction on them. A block and its length are kept in step, both
 * set or both zero, which the comparisons rely on when they read the block.
 */
#include "virtual_camera/dshow/media_type.h"

#include <cstring>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        // Fields are cleared after release, so that freeing the same structure twice does no harm.
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    FreeMediaType(*mt);
    CoTaskMemFree(mt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    *dst = *src;
    // The structure copy has brought over the pointers of `src`. The shared object needs a
    // reference of its own, and the format pointer is replaced below by a new block or null, so
    // that the two types do not free the same memory.
    if (dst->pUnk != nullptr) dst->pUnk->AddRef();
    if (src->cbFormat == 0 || src->pbFormat == nullptr) {
        dst->cbFormat = 0;
        dst->pbFormat = nullptr;
        return S_OK;
    }
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (dst->pbFormat == nullptr) {
        // The length must go with the missing block, or a later comparison would read through
        // null.
        dst->cbFormat = 0;
        return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (mt == nullptr) return nullptr;
    if (FAILED(CopyMediaType(mt, src))) {
        // A failed copy still holds its reference on pUnk, which is dropped here before the
        // structure itself.
        FreeMediaType(*mt);
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* major) {
    InitMediaType();
    majortype = *major;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& other) {
    // Must come before Set, which frees whatever the fields hold and would otherwise free
    // uninitialised pointers.
    InitMediaType();
    Set(other);
}

CMediaType::CMediaType(const CMediaType& other) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(other)) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other) {
    Set(other);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& other) {
    Set(other);
    return *this;
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& other) {
    // Freeing comes before copying, so assigning a type to itself would destroy its own source.
    if (&other == this) return S_OK;
    FreeMediaType(*this);
    return CopyMediaType(this, &other);
}

bool CMediaType::operator==(const CMediaType& other) const {
    // Sample size, the two flags and pUnk take no part, so types that differ in those alone are
    // equal.
    return majortype == other.majortype && subtype == other.subtype && formattype == other.formattype &&
           cbFormat == other.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    ResetFormatBuffer();
    if (length == 0) return nullptr;
    pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (pbFormat == nullptr) return nullptr;
    std::memset(pbFormat, 0, length);
    cbFormat = length;
    return pbFormat;
}

bool CMediaType::SetFormat(const BYTE* format, ULONG length) {
    BYTE* block = AllocFormatBuffer(length);
    // A null block is the right result for length 0 and means out of memory otherwise. `format`
    // must not point into this type's own block, which has been freed by now.
    if (block == nullptr) return length == 0;
    std::memcpy(block, format, length);
    return true;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat != nullptr) CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType() {
    // Overwrites the pointers without freeing them, so it is for a type that owns nothing yet.
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

bool CMediaType::IsPartiallySpecified() const {
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

bool CMediaType::MatchesPartial(const CMediaType* partial) const {
    if (partial->majortype != GUID_NULL && partial->majortype != majortype) return false;
    if (partial->subtype != GUID_NULL && partial->subtype != subtype) return false;
    if (partial->formattype != GUID_NULL) {
        if (partial->formattype != formattype) return false;
        // A partial type without a format block accepts any block of that format type. The lengths
        // are compared first, which keeps memcmp within both blocks.
        if (partial->cbFormat != 0) {
            if (partial->cbFormat != cbFormat) return false;
            if (std::memcmp(partial->pbFormat, pbFormat, cbFormat) != 0) return false;
        }
    }
    return true;
}
