/*
 * Keeps the options of an extraction between calls and passes them on as one VBUnzip call. The
 * expansion bound is read from the settings once, at construction, so a later change there reaches
 * new objects only.
 */
#include "download/cgunzipfiles.h"

#include "download/codemodule.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"

#include <limits>

namespace {

// Narrows without wrapping: 32767 passes, 32768 throws Overflow instead of turning into -32768.
int16_t toInt16(int32_t value)
{
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        throw AppError(AppError::Overflow, QStringLiteral("Overflow"));
    return static_cast<int16_t>(value);
}

} // namespace

CGUnzipFiles::CGUnzipFiles() : m_MaxExpansion(readMaxExpansion()) {}

int32_t CGUnzipFiles::Unzip(const QString& sZipFileName, const QString& sExtractDir)
{
    try {
        // A path given here stays set, so a later call without arguments uses it again.
        if (!sZipFileName.isEmpty())
            m_ZipFileName = sZipFileName;
        if (!sExtractDir.isEmpty())
            m_ExtractDir = sExtractDir;
        // The conversions run inside the try, so their overflow carries this method's source too.
        return CodeModule::VBUnzip(m_ZipFileName, m_ExtractDir, m_ExtractNewer, m_SpaceToUnderScore,
                                   m_PromptOverwrite, toInt16(m_MessageLevel), m_WriteToStdOut, m_TestZip,
                                   toInt16(m_ExtractList), m_ExtractOnlyNewer, m_DisplayComment,
                                   m_HonorDirectories, m_OverWriteFiles, m_ConvertCRtoCRLF, m_Verbose,
                                   m_CaseSensitive, toInt16(m_Privilege), m_MaxExpansion);
    } catch (const AppError& e) {
        throw AppError(e.number(), e.message(), QStringLiteral("CGUnZipFiles::Unzip"));
    }
}

QString CGUnzipFiles::GetLastMessage() const
{
    return CodeModule::lastMessage();
}
