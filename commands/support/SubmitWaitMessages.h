// The catalogue messages of qxsubmit -s: the notice listener and the wait for the steps.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kSubmitWaitMessages.
namespace submitmsg {

// The first argument is empty, the second the command name.
inline constexpr CatalogMessage NoListenSocket{56, 35, "%s2539-860 %s cannot create a listen socket.\n"};
inline constexpr CatalogMessage NoticeReceiveFailed{
    2, 106, "%1s: 2512-096 Error receiving notification of job step completion.\n"};

}  // namespace submitmsg

inline constexpr const CatalogMessage* kSubmitWaitMessages[] = {&submitmsg::NoListenSocket,
                                                             &submitmsg::NoticeReceiveFailed};
