// Checked reading of a firmware volume in memory (FFS2, erase polarity 1 or
// 0): its files in volume order and the sections of a file. Every size is
// checked against the volume's end before it is used, so a damaged volume
// ends the walk instead of sending it outside the volume.
#pragma once
#include <Pi/PiFirmwareVolume.h>

// The volume at Base, when its header is sound: signature, revision,
// header length, header checksum; its length stays below 4 GiB from Base.
const EFI_FIRMWARE_VOLUME_HEADER* FvCheckVolume(const VOID* Base);

// The next valid (not deleted) file of type Type (EFI_FV_FILETYPE_ALL: any
// type, pad files excepted) after *File in the volume; *File = NULL starts at
// the first file. EFI_SUCCESS with *File set, EFI_NOT_FOUND at the end,
// EFI_VOLUME_CORRUPTED (0x8000000A) when a header does not fit or its
// checksum fails.
EFI_STATUS FvFindNextFile(const EFI_FIRMWARE_VOLUME_HEADER* Volume, EFI_FV_FILETYPE Type,
                          const EFI_FFS_FILE_HEADER** File);

// The whole file size (large files included) and the header size.
UINT32 FvFileSize(const EFI_FFS_FILE_HEADER* File);
UINT32 FvFileHeaderSize(const EFI_FFS_FILE_HEADER* File);

// The data of the first section of type Type in File (its header skipped),
// and the data's size. EFI_NOT_FOUND when there is none,
// EFI_VOLUME_CORRUPTED when a section runs past the file.
EFI_STATUS FvFindSection(const EFI_FFS_FILE_HEADER* File, EFI_SECTION_TYPE Type, const VOID** Data,
                         UINT32* DataSize);

// Compares two GUIDs byte for byte.
BOOLEAN FvGuidsEqual(const EFI_GUID* A, const EFI_GUID* B);

constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = 0x8000000Au;
