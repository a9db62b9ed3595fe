// qxq's usage line and extended help, assembled from catalogue pieces.
#include "support/QxqUsage.h"

#include "api/CommandGlobals.h"
#include "support/QxqMessages.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

void piece(const CatalogMessage& m) { usage_piece(m); }
// Puts one piece between the opening and closing pieces; nested or multi-part groups are written
// out by the callers instead.
void group(const CatalogMessage& m) {
    piece(cmdmsg::UsageOpen);
    piece(m);
    piece(cmdmsg::UsageClose);
}
// The text goes through "%s", so a percent sign in it is printed as it stands.
void plain(const char* text) { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

}  // namespace

// The order of the calls is the order of the options on the line, and usage_end has to stay last.
void qxq_usage() {
    using namespace qxqmsg;
    piece(cmdmsg::UsageHead);
    group(cmdmsg::UsageQuery);
    group(cmdmsg::UsageH);
    group(cmdmsg::UsageV);
    group(UsageWide);
    piece(cmdmsg::UsageOpen);
    piece(UsageX);
    // UsageD gets its own group inside the one still open for UsageX, so it reads as an option of
    // -x.
    group(UsageD);
    piece(cmdmsg::UsageClose);
    for (const CatalogMessage* m : {&UsageS, &UsageP, &UsageL, &UsageW, &UsageCluster, &UsageJ, &UsageU, &UsageHost,
                                    &UsageC})
        group(*m);
    piece(cmdmsg::UsageOpen);
    piece(UsageRes);
    piece(UsageResList);
    piece(cmdmsg::UsageClose);
    for (const CatalogMessage* m : {&UsageF, &UsageR, &UsageB}) group(*m);
    usage_end();
}

void qxq_extended_usage() {
    using namespace qxqmsg;
    // Starts with the complete usage line, then reuses its pieces as headings over the help texts,
    // so changing a Usage piece changes both outputs.
    qxq_usage();
    plain("\n");
    piece(cmdmsg::HelpOptions);
    for (const CatalogMessage* m : {&cmdmsg::HelpQuery, &cmdmsg::HelpH, &cmdmsg::HelpV, &HelpWide, &HelpX, &HelpD,
                                    &HelpS, &HelpP, &HelpL, &HelpW, &UsageCluster, &HelpCluster}) {
        plain("\n\n");
        piece(*m);
    }
    // Printed outside the loop because no blank line goes before it.
    piece(UsageJ);
    plain("\n\n");
    piece(HelpJ);
    plain("\n\n");
    piece(UsageU);
    for (const CatalogMessage* m : {&HelpU, &UsageHost, &HelpHost, &UsageC, &HelpC, &UsageRes}) {
        plain("\n\n");
        piece(*m);
    }
    // Continues the UsageRes piece that ended the loop, so no line break comes between them.
    piece(UsageResList);
    for (const CatalogMessage* m : {&HelpRes, &HelpResForm, &UsageF, &HelpF}) {
        plain("\n\n");
        piece(*m);
    }
    plain("\n");
    piece(HelpKeyR);
    plain("\n");
    for (const CatalogMessage* m : {&HelpKeyX, &HelpKeyXs, &HelpKeyXf, &HelpKeyXk, &HelpKeyXu, &HelpKeyFj, &HelpKeyZB,
                                    &HelpKeyPT, &HelpKeyBB, &HelpKeyBS})
        piece(*m);
    plain("\n");
    piece(UsageR);
    plain("\n\n");
    piece(HelpRaw);
    plain("\n");
    piece(UsageB);
    plain("\n\n");
    piece(HelpB);
    plain("\n\n");
}
