// AM_MEDIA_TYPE with value semantics, and the COM task-memory helpers for
// media types handed across interfaces.
#pragma once

#include <windows.h>
#include <strmif.h>

// Frees the format block and the format object of a media type in place.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a media type allocated with CreateMediaType (or by another object).
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy into `dst` (which holds nothing that needs freeing); E_OUTOFMEMORY
// leaves `dst` with no format block.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
// A task-memory copy of `src`, or null.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* major);
    CMediaType(const AM_MEDIA_TYPE& other);  // a failed copy of the format block leaves none
    CMediaType(const CMediaType& other);
    ~CMediaType();
    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    CMediaType& operator=(const CMediaType& other);

    bool operator==(const CMediaType& other) const;

    // Copies `other`; E_OUTOFMEMORY when its format block could not be copied.
    HRESULT Set(const AM_MEDIA_TYPE& other);

    // A zeroed format block of `length` bytes (the old one is freed); null
    // when out of memory.
    BYTE* AllocFormatBuffer(ULONG length);
    // Copies `length` bytes as the format block.
    bool SetFormat(const BYTE* format, ULONG length);
    void ResetFormatBuffer();
    void InitMediaType();

    bool IsPartiallySpecified() const;
    // Every field that `partial` specifies matches this type.
    bool MatchesPartial(const CMediaType* partial) const;
};
