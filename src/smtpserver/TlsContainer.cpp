/*
 * Keeps each thread's container in a boost thread_specific_ptr, which deletes the object it holds
 * on reset and at thread exit. Installing the pointer already held is therefore skipped.
 */
#include "smtpserver/TlsContainer.h"

#include <boost/thread/tss.hpp>

namespace SmtpServer {

namespace {
boost::thread_specific_ptr<CTlsContainer>& Slot() {
    static boost::thread_specific_ptr<CTlsContainer> slot;
    return slot;
}
}  // namespace

void CTlsContainer::Install(CTlsContainer* container) {
    if (Slot().get() != container) Slot().reset(container);
}

CTlsContainer* CTlsContainer::Current() { return Slot().get(); }

}  // namespace SmtpServer
