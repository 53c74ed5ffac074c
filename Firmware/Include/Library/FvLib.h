// Checked reading of a firmware volume in memory (FFS2 or FFS3, erase
// polarity 1 or 0): its files in volume order and the sections of a file.
// Every size is checked against the volume's end before it is used, so a
// damaged volume ends the walk instead of sending it outside the volume.
// Files are 8-byte aligned from the volume's base (behind its extended
// header, if any), sections 4-byte aligned; the large-file header form and
// the extended section size are read in either file system.
#pragma once
#include <Pi/PiFirmwareVolume.h>

// The volume at Base, when its header is sound: signature, revision,
// header length, header checksum; its length stays below 4 GiB from Base.
const EFI_FIRMWARE_VOLUME_HEADER* FvCheckVolume(const VOID* Base);

// The next valid (not deleted) file of type Type (EFI_FV_FILETYPE_ALL: any
// type, pad files excepted) after *File in the volume; *File = NULL starts at
// the first file. EFI_SUCCESS with *File set, EFI_NOT_FOUND at the end (the
// volume's end or the start of its free space), EFI_VOLUME_CORRUPTED
// (0x8000000A) when the volume header, a file header's size or its checksum
// fails, EFI_UNSUPPORTED for a volume that is not FFS2 or FFS3,
// EFI_INVALID_PARAMETER when *File is not a valid file of the volume.
// Files whose header is unfinished or marked invalid are stepped over by a
// header's size; deleted files and files without DATA_VALID by their size.
// Only file headers are checked, not the file checksums of their bodies.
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
