/*
 * Translates POSIX errno values into Windows-style error codes, and those codes into their Windows
 * message text. Several errno values fold into one code, and any unmapped errno becomes
 * kErrorGenFailure.
 */
#include "platform/win_error.h"

#include <errno.h>

#include <string>

namespace platform {

uint32_t WinErrorFromErrno(int err) {
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    // Both per-process and system-wide descriptor exhaustion report the same code.
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    // Opening a directory as a file (EISDIR) is reported as access denied, like permission errors.
    case EISDIR: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    // A busy device or a running executable being written both count as a sharing violation.
    case ETXTBSY: return kErrorSharingViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    // Running out of quota and running out of disk both report a full disk.
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    // Every errno without a case, such as EIO, becomes this generic failure.
    default: return kErrorGenFailure;
    }
}

std::wstring WinErrorMessage(uint32_t code) {
    switch (code) {
    case kErrorSuccess: return L"The operation completed successfully.";
    case kErrorFileNotFound: return L"The system cannot find the file specified.";
    case kErrorPathNotFound: return L"The system cannot find the path specified.";
    case kErrorTooManyOpenFiles: return L"The system cannot open the file.";
    case kErrorAccessDenied: return L"Access is denied.";
    case kErrorNotEnoughMemory:
        return L"Not enough memory resources are available to process this command.";
    case kErrorWriteProtect: return L"The media is write protected.";
    case kErrorGenFailure: return L"A device attached to the system is not functioning.";
    case kErrorSharingViolation:
        return L"The process cannot access the file because it is being used by another "
               L"process.";
    case kErrorFileExists: return L"The file exists.";
    case kErrorInvalidParameter: return L"The parameter is incorrect.";
    case kErrorDiskFull: return L"There is not enough space on the disk.";
    // WinErrorFromErrno never returns this code or kErrorAlreadyExists, so these texts serve codes
    // produced elsewhere.
    case kErrorInvalidName:
        return L"The filename, directory name, or volume label syntax is incorrect.";
    case kErrorDirNotEmpty: return L"The directory is not empty.";
    case kErrorAlreadyExists: return L"Cannot create a file when that file already exists.";
    case kErrorFilenameTooLong: return L"The filename or extension is too long.";
    // A code with no case still gets a message that shows its number, so callers never receive an
    // empty string.
    default: return L"Unknown error (" + std::to_wstring(code) + L").";
    }
}

}  // namespace platform
