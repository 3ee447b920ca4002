#include "download/extractasker.h"

namespace {

// One extraction at a time, on the thread that runs it.
ExtractAsker*& currentAsker()
{
    static ExtractAsker* asker = nullptr;
    return asker;
}

} // namespace

ExtractAsker* ExtractAsker::current()
{
    return currentAsker();
}

ExtractAsker::Scope::Scope(ExtractAsker* asker) : m_previous(currentAsker())
{
    currentAsker() = asker;
}

ExtractAsker::Scope::~Scope()
{
    currentAsker() = m_previous;
}
