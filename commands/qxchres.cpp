// qxchres: change one advance reservation; each option on the command line is one change.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "api/QxReservation.h"
#include "api/ReservationTimes.h"
#include "support/ArgLists.h"
#include "support/CommandFrame.h"
#include "support/ReservationCommand.h"
#include "support/ReservationMessages.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"
#include "util/CString.h"

namespace {

// Set at the start of main so that usage_line can reach the frame. usage_line is handed to other
// functions as a plain function pointer and can capture nothing. The pointer must be set before a
// call with a status other than 2, since that path ends the command through it.
CommandFrame* g_frame = nullptr;
constexpr const char* kSource = "commands/qxchres";
// Size of the change array including its closing null, so 255 changes fit. A recurring -t that
// also gives a start time uses two of them.
constexpr int kSlots = 256;

// Prints the synopsis piece by piece, so the order of the pointers is the order of the text.
// Status 2 prints and returns, which lets main and extended_usage add more output; another status
// ends the command through the frame.
void usage_line(int status) {
    using namespace cmdmsg;
    using namespace resmsg;
    for (const CatalogMessage* m :
         {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV, &UsageOr, &UsageOpen,
          &UsageQ, &UsageClose, &UsageOpen, &UsageT, &UsageOpen, &UsagePlus, &UsageOr, &UsageMinus, &UsageClose,
          &UsageStartTime, &UsageClose, &UsageOpen, &UsageD, &UsageOpen, &UsagePlus, &UsageOr, &UsageMinus,
          &UsageClose, &UsageDuration, &UsageClose, &UsageOpen, &UsageN, &UsageOpen, &UsagePlus, &UsageOr,
          &UsageMinus, &UsageClose, &UsageNodes, &UsageOr, &UsageHost, &UsageFree, &UsageOr, &UsageHost, &UsageOpen,
          &UsagePlus, &UsageOr, &UsageMinus, &UsageClose, &UsageHostlist, &UsageOr, &UsageJ, &UsageJobstepWord,
          &UsageOr, &UsageF, &UsageJcf, &UsageOr, &UsageC, &UsageCnodes, &UsageOr, &UsageHostFile,
          &UsageHostFileWord, &UsageClose, &UsageOpen, &UsageUsers, &UsageOpen, &UsagePlus, &UsageOr, &UsageMinus,
          &UsageClose, &UsageUserlist, &UsageClose, &UsageOpen, &UsageGroups, &UsageOpen, &UsagePlus, &UsageOr,
          &UsageMinus, &UsageClose, &UsageGrouplist, &UsageClose, &UsageOpen, &UsageS, &UsageBraceOpen, &UsageYes,
          &UsageOr, &UsageNo, &UsageBraceClose, &UsageClose, &UsageOpen, &UsageI, &UsageBraceOpen, &UsageYes,
          &UsageOr, &UsageNo, &UsageBraceClose, &UsageClose, &UsageOpen, &UsageU, &UsageUser, &UsageClose,
          &UsageOpen, &UsageG, &UsageGroup, &UsageClose, &UsageOpen, &UsageM, &UsageBindingMethod, &UsageClose,
          &UsageOpen, &UsageO, &UsageClose, &UsageOpen, &UsageE, &UsageExpiration, &UsageClose, &UsageR,
          &UsageReservation, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
    if (status != 2) g_frame->finish(status);
}

void usage() { usage_line(2); }

// Prints an option, the bracketed choice of plus or minus, and the word for its argument, in the
// order usage_line uses for the same options.
void signed_words(const CatalogMessage& option, const CatalogMessage& word) {
    using namespace resmsg;
    for (const CatalogMessage* m : {&option, &cmdmsg::UsageOpen, &UsagePlus, &cmdmsg::UsageOr, &UsageMinus,
                                    &cmdmsg::UsageClose, &word})
        usage_piece(*m);
}

// Prints help text below a heading, with blank lines before and after. A null entry calls
// usage_end instead of printing a message, which is how a caller separates two texts in one list.
void explain(std::initializer_list<const CatalogMessage*> text) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    for (const CatalogMessage* t : text) {
        if (t == nullptr) usage_end();
        else print_msg(*t, MyName);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
}

// Long help: the synopsis, then a heading and an explanation for one option after another. The
// synopsis is asked for with status 2 so that control comes back here; with another status the
// command would end before the explanations.
void extended_usage() {
    using namespace resmsg;
    usage_line(2);
    extended_usage_common(true);
    // A named null for the lists given to explain, so that the calls of usage_end can be seen
    // inside the braces.
    const CatalogMessage* gap = nullptr;
    signed_words(UsageT, UsageStartTime);
    explain({&ChHelpT});
    signed_words(UsageD, UsageDuration);
    explain({&ChHelpD});
    signed_words(UsageN, UsageNodes);
    explain({&ChHelpN});
    usage_piece(UsageHost);
    usage_piece(UsageFree);
    usage_end();
    // -h has two forms, the free one above and the signed host list here, with one help text after
    // both. It is printed without explain, so the spacing is written out.
    signed_words(UsageHost, UsageHostlist);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    print_msg(ChHelpH, MyName);
    usage_end();
    for (const CatalogMessage* w : {&UsageJ, &UsageJobstepWord}) usage_piece(*w);
    explain({&ChHelpJ, gap, gap, &HelpStepParts, gap, &HelpStepRequired});
    for (const CatalogMessage* w : {&UsageF, &UsageJcf}) usage_piece(*w);
    explain({&ChHelpF});
    for (const CatalogMessage* w : {&UsageC, &UsageCnodes}) usage_piece(*w);
    explain({&HelpC});
    for (const CatalogMessage* w : {&UsageHostFile, &UsageHostFileWord}) usage_piece(*w);
    explain({&ChHelpHostFile});
    signed_words(UsageUsers, UsageUserlist);
    explain({&ChHelpU});
    signed_words(UsageGroups, UsageGrouplist);
    explain({&ChHelpG});
    for (const CatalogMessage* w : {&UsageS, &cmdmsg::UsageBraceOpen, &UsageYes, &cmdmsg::UsageOr, &UsageNo, &cmdmsg::UsageBraceClose})
        usage_piece(*w);
    explain({&ChHelpS});
    for (const CatalogMessage* w : {&UsageI, &cmdmsg::UsageBraceOpen, &UsageYes, &cmdmsg::UsageOr, &UsageNo, &cmdmsg::UsageBraceClose})
        usage_piece(*w);
    explain({&ChHelpI});
    for (const CatalogMessage* w : {&UsageU, &UsageUser}) usage_piece(*w);
    explain({&ChHelpOwner});
    for (const CatalogMessage* w : {&UsageG, &UsageGroup}) usage_piece(*w);
    explain({&ChHelpGroup});
    for (const CatalogMessage* w : {&UsageM, &UsageBindingMethod}) usage_piece(*w);
    explain({&HelpM});
    usage_piece(UsageO);
    explain({&ChHelpO});
    for (const CatalogMessage* w : {&UsageE, &UsageExpiration}) usage_piece(*w);
    explain({&HelpE});
    for (const CatalogMessage* w : {&UsageR, &UsageReservation}) usage_piece(*w);
    explain({&ChHelpR, gap, gap, &HelpIdParts});
    print_msg(TimeoutNote, MyName);
}

// The changes in command-line order, each with the data it owns.
class ChangeList {
public:
    explicit ChangeList(CommandFrame& frame) : frame_(frame) {}
    // The tag stored beside a change decides how its data is released: a kList entry is a
    // null-terminated array whose strings must go too, a kBlock entry is a single block. Tag and
    // change share an index, so add must fill both arrays together.
    ~ChangeList() {
        for (int i = 0; i < count_; ++i) {
            if (owned_[i] == kList) free_list(static_cast<char**>(slots_[i]->data));
            else std::free(slots_[i]->data);
            std::free(slots_[i]);
        }
    }
    // The value is copied to the heap because a change carries its data by pointer and the
    // destructor frees that pointer. The address of a caller's local could not serve.
    void add_int(int type, int value) {
        int* v = static_cast<int*>(std::malloc(sizeof(int)));
        if (v == nullptr) res_no_memory(kSource);
        *v = value;
        add(type, v, kBlock);
    }
    void add_text(int type, const std::string& text) { add(type, res_strdup(text, kSource), kBlock); }
    // Takes over the array and its strings as signed_names built them. The caller must not free
    // them afterwards.
    void add_list(int type, char** names) { add(type, names, kList); }
    int size() const { return count_; }
    // The null-terminated array that qx_change_reservation reads. It stays owned by this object,
    // so it must not be used after the object is gone.
    QX_reservation_change** list() { return slots_; }

private:
    enum Own { kBlock, kList };
    void add(int type, void* data, Own own) {
        // The list keeps its closing slot; a change past it is refused rather than left out.
        if (count_ >= kSlots - 1) {
            if (own == kList) free_list(static_cast<char**>(data));
            else std::free(data);
            res_usage_exit(frame_, usage_line);
        }
        auto* c = static_cast<QX_reservation_change*>(std::malloc(sizeof(QX_reservation_change)));
        if (c == nullptr) res_no_memory(kSource);
        c->type = type;
        c->data = data;
        owned_[count_] = own;
        slots_[count_++] = c;
        // Closes the array again after the newest change, so list() is usable at any point.
        slots_[count_] = nullptr;
    }
    CommandFrame& frame_;
    QX_reservation_change* slots_[kSlots] = {};
    Own owned_[kSlots] = {};
    int count_ = 0;
};

// The words of the current option.
std::vector<std::string> words_of(QxGetOpt& opt) {
    // The words are copied and the option's array is freed at once, so callers have nothing to
    // release when they refuse the input. An option without words gives an empty vector, which
    // callers must rule out before they look at the first word.
    std::vector<std::string> out;
    char** l = opt.list();
    for (char** p = l; p && *p; ++p) out.emplace_back(*p);
    QxGetOpt::freelist(&l);
    return out;
}

// A signed value: the code (relative when the first word carries a sign)
// and the value; the usage line for a value that is no integer or a word
// after it.
int signed_value(CommandFrame& frame, const std::vector<std::string>& w, bool* relative) {
    // Needs at least one word. The caller picks the set or the add change from *relative, so a
    // reduction travels as an addition of a negative amount.
    const std::string& first = w[0];
    *relative = first[0] == '+' || first[0] == '-';
    size_t at = 0;
    bool negate = false;
    std::string value = first;
    // The sign stands alone, so the number is the next word and a minus has to be applied by hand:
    // "- 5" gives value "5" and the result -5. With the sign attached, as in "-5", the whole word
    // goes to atoix and negate stays false, so the sign is not applied twice.
    if (first == "+" || first == "-") {
        negate = first == "-";
        if (w.size() < 2) res_usage_exit(frame, usage_line);
        value = w[1];
        at = 1;
    }
    // at is the index of the word with the number, and a word after it is surplus. "5 6" has 2
    // words with at 0 and is refused; "+ 5" has 2 words with at 1 and passes.
    if (w.size() > at + 1) res_usage_exit(frame, usage_line);
    if (!isint(value.c_str())) res_usage_exit(frame, usage_line);
    const int v = atoix(value.c_str());
    return negate ? -v : v;
}

// A name list with its sign: the code for replace, add or remove and the
// names without the sign.
char** signed_names(CommandFrame& frame, QxGetOpt& opt, const int codes[3], int* code, const CatalogMessage& bad) {
    std::vector<std::string> w = words_of(opt);
    // Looks at the first word unchecked, so the option must hold at least one; the callers test
    // listsize first. codes is ordered replace, add, remove.
    const char sign = w[0][0];
    *code = sign == '+' ? codes[1] : sign == '-' ? codes[2] : codes[0];
    std::vector<std::string> names;
    for (size_t i = 0; i < w.size(); ++i) {
        std::string n = w[i];
        // The sign may stand alone or be attached to the first name. The words "+", "a", "b" and
        // the words "+a", "b" both give a and b with the add code, as a lone sign is skipped
        // rather than stored.
        if (i == 0 && (sign == '+' || sign == '-')) {
            if (n.size() == 1) continue;
            n = n.substr(1);
        } else if (n[0] == '-') {
            // From the second word on, a leading minus ends the list: "a", "-b", "c" gives just a.
            break;
        }
        names.push_back(n);
    }
    // Happens when the option holds a sign and nothing usable after it, so a request to add or
    // remove no names does not get through.
    if (names.empty()) res_refuse(frame, usage_line, false, bad);
    // One element more than there are names. calloc leaves it null, and that null marks the end of
    // the list.
    auto** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (list == nullptr) res_no_memory(kSource);
    for (size_t i = 0; i < names.size(); ++i) list[i] = res_strdup(names[i], kSource);
    return list;
}

}  // namespace

// Turns the options into a ChangeList in command-line order and sends it in a single
// qx_change_reservation call. Options are checked while they are read, so a bad one late in the
// line still stops the command before a change is sent. -q and -R add no change of their own.
int main(int argc, char** argv) {
    CommandFrame frame("qxchres");
    g_frame = &frame;
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);
    frame.startup_check(1);

    ChangeList changes(frame);
    char* id = nullptr;
    // Letter of the node selection option met so far, 0 for none. It is read again after the
    // request, where -f gets extra output.
    char selection = 0;
    bool quiet = false, o = false, e = false, m = false, users = false, groups = false;
    // Enforces that -n, -h, -j, -f, -c and -F exclude one another. It refuses as soon as a
    // selection exists, so a repeated letter is refused too: with two -n options the second one
    // stops the command.
    const auto select = [&](char letter, const char* others) {
        if (selection != 0) {
            const char name[3] = {'-', letter, '\0'};
            res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, name, others);
        }
        selection = letter;
    };
    // The cases below read letters marked # or ^ as word lists and letters marked with a colon
    // through value(). A new letter needs a mark that fits the way its case reads it.
    QxGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
    for (int letter = 0; opt.next(&letter) != -1;) {
        switch (letter) {
        case 'q': quiet = true; break;
        case 'R':
            if (opt.value() == nullptr)
                res_refuse(frame, usage_line, true, resmsg::NoValue, "reservation", "reservation", "-R");
            // A repeated -R replaces the earlier id, so the old copy is released. On the first -R
            // id is null, which free accepts.
            std::free(id);
            id = res_strdup(opt.value(), kSource);
            break;
        case 't': {
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            std::vector<std::string> w = words_of(opt);
            // A leading sign means a shift of the start time and leads to an integer; otherwise
            // the words are a date and time or a recurrence. The add code serves both directions,
            // with a negative value for an earlier start.
            if (w[0][0] == '+' || w[0][0] == '-') {
                bool relative = true;
                changes.add_int(RESERVATION_ADD_START_TIME, signed_value(frame, w, &relative));
                break;
            }
            if (w.size() > 2) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            // A plain start time is joined into one string with a blank. When there is one word
            // the blank stays at the end: "10:30" becomes "10:30 ".
            if (isRecurringReservation(w[0].c_str()) == 0) {
                changes.add_text(RESERVATION_START_TIME, w[0] + " " + (w.size() > 1 ? w[1] : std::string()));
                break;
            }
            string c, s;
            int rc = 1;
            // The single word is split into a crontab part c and an optional start time s. c must
            // not be empty, s must contain a colon if present, and a second word is refused.
            if (parseCmdTimeInput(c, s, w[0].c_str()) != 0 || c.empty() ||
                (!s.empty() && std::strchr(s.c_str(), ':') == nullptr) || w.size() > 1)
                res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            // Parsed just to learn from rc whether the text is a valid crontab. The structure is
            // freed straight away, since the text itself is what gets sent.
            QX_crontab_time* parsed = cvt_string_to_crontab(c.c_str(), &rc);
            free_crontab(parsed);
            if (rc != 0) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            changes.add_text(RESERVATION_RECURRENCE, c.c_str());
            if (!s.empty()) changes.add_text(RESERVATION_START_TIME, s.c_str());
            break;
        }
        case 'd':
        case 'n': {
            const char name[3] = {'-', static_cast<char>(letter), '\0'};
            if (letter == 'n') select('n', "-h, -j, -f, -c, -F");
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::MissingArgument, name);
            bool relative = false;
            const int v = signed_value(frame, words_of(opt), &relative);
            // The sign picks the code. -n with "4" sends RESERVATION_BY_NODE with 4, while "- 2"
            // sends RESERVATION_ADD_NUM_NODE with -2.
            if (letter == 'd') changes.add_int(relative ? RESERVATION_ADD_DURATION : RESERVATION_DURATION, v);
            else changes.add_int(relative ? RESERVATION_ADD_NUM_NODE : RESERVATION_BY_NODE, v);
            break;
        }
        case 'h': {
            select('h', "-n, -j, -f, -c, -F");
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::NoHostlist);
            static const int codes[3] = {RESERVATION_BY_HOSTLIST, RESERVATION_ADD_HOSTS, RESERVATION_DEL_HOSTS};
            int code = 0;
            char** names = signed_names(frame, opt, codes, &code, resmsg::BadHostList);
            changes.add_list(code, names);
            break;
        }
        case 'U':
        case 'G': {
            const bool u = letter == 'U';
            if (opt.listsize() == 0)
                res_refuse(frame, usage_line, true, resmsg::NoValue, u ? "userlist" : "grouplist",
                           u ? "userlist" : "grouplist", u ? "-U" : "-G");
            static const int ucodes[3] = {RESERVATION_USERLIST, RESERVATION_ADD_USERS, RESERVATION_DEL_USERS};
            static const int gcodes[3] = {RESERVATION_GROUPLIST, RESERVATION_ADD_GROUPS, RESERVATION_DEL_GROUPS};
            int code = 0;
            char** names = signed_names(frame, opt, u ? ucodes : gcodes, &code,
                                        u ? resmsg::BadUserList : resmsg::BadGroupList);
            changes.add_list(code, names);
            (u ? users : groups) = true;
            break;
        }
        case 'j':
        case 'f':
        case 'F': {
            const char* others = letter == 'j' ? "-n, -h, -f, -c, -F" : letter == 'f' ? "-n, -h, -j, -c, -F"
                                                                                       : "-n, -j, -f, -c, -h";
            select(static_cast<char>(letter), others);
            const char name[3] = {'-', static_cast<char>(letter), '\0'};
            if (opt.value() == nullptr) {
                const char* word = letter == 'j' ? "jobstep" : letter == 'f' ? "job_command_file" : "host_file";
                const std::string shown = letter == 'F' ? std::string("A ") + word : std::string(word);
                res_refuse(frame, usage_line, true, resmsg::NoValue, word, shown.c_str(), name);
            }
            changes.add_text(letter == 'j' ? RESERVATION_BY_JOBSTEP : letter == 'f' ? RESERVATION_BY_JCF
                                                                                    : RESERVATION_BY_HOSTFILE,
                             opt.value());
            break;
        }
        case 'c':
            select('c', "-n, -h, -j, -f, -F");
            if (opt.value() == nullptr) res_refuse(frame, usage_line, true, resmsg::MissingArgument, "-c");
            if (!isint(opt.value())) res_usage_exit(frame, usage_line);
            changes.add_int(RESERVATION_BY_ZB_CNODE, atoix(opt.value()));
            break;
        case 's':
        case 'i': {
            const char name[3] = {'-', static_cast<char>(letter), '\0'};
            if (opt.value() == nullptr) res_refuse(frame, usage_line, true, resmsg::MissingArgument, name);
            const int yes = yes_no(opt.value());
            if (yes < 0) res_usage_exit(frame, usage_line);
            changes.add_int(letter == 's' ? RESERVATION_MODE_SHARED : RESERVATION_MODE_REMOVE_ON_IDLE, yes);
            break;
        }
        case 'u':
        case 'g': {
            const bool owner = letter == 'u';
            if (opt.value() == nullptr)
                res_refuse(frame, usage_line, true, resmsg::NoValue, owner ? "user" : "group", owner ? "user" : "group",
                           owner ? "-u" : "-g");
            changes.add_text(owner ? RESERVATION_OWNER : RESERVATION_GROUP, opt.value());
            (owner ? users : groups) = true;
            break;
        }
        case 'm': {
            m = true;
            const int method = binding_word(opt.value());
            // Zero from binding_word counts as an unknown method; other results are sent
            // unchanged.
            if (method == 0) res_refuse(frame, usage_line, true, resmsg::BadMethod);
            changes.add_int(RESERVATION_BINDING_METHOD, method);
            break;
        }
        case 'o':
            o = true;
            changes.add_int(RESERVATION_OCCURRENCE, 1);
            break;
        case 'e': {
            const std::vector<std::string> w = words_of(opt);
            if (w.empty()) res_refuse(frame, usage_line, true, resmsg::BadExpiration);
            if (w.size() > 2) res_usage_exit(frame, usage_line);
            e = true;
            changes.add_text(RESERVATION_EXPIRATION, w.size() == 2 ? w[0] + " " + w[1] : w[0]);
            break;
        }
        default: res_usage_exit(frame, usage_line);
        }
    }
    // Tested before the empty change list, so a command with neither an id nor a change gets the
    // message about the id.
    if (id == nullptr) res_refuse(frame, usage_line, true, resmsg::IdRequired);
    if (changes.size() == 0) {
        std::free(id);
        usage_line(2);
        frame.finish(0);
    }
    // This prints a notice and the request still goes out. users is set by -U and -u alike, groups
    // by -G and -g.
    if (o && (e || m || users || groups)) print_msg(resmsg::Incompatible, MyName);

    QxError* error = nullptr;
    // id goes in by address, so the messages below print what it holds after the call.
    const int rc = qx_change_reservation(QX_API_VERSION, &error, &id, changes.list());
    if (rc == 0) {
        if (!quiet) {
            // With -f the error object is printed even though the call succeeded. -q hides this as
            // well as the confirmation.
            if (selection == 'f') qx_error(&error, 1);
            print_msg(resmsg::ChangeSent, MyName, id);
        }
    } else {
        qx_error(&error, 1);
        if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) {
            // Invalid request data points back at the command line, so the synopsis is shown along
            // with the message.
            usage_line(2);
            print_msg(resmsg::ChangeNotDone, MyName, "qx_change_reservation()", reservation_rc(rc));
        } else if (rc == RESERVATION_CANT_TRANSMIT) {
            print_msg(resmsg::Undecided, MyName, "qx_change_reservation()", reservation_rc(rc), "qxqres");
        } else {
            print_msg(resmsg::ChangeNotDone, MyName, "qx_change_reservation()", reservation_rc(rc));
        }
    }
    delete error;
    std::free(id);
    frame.finish(rc < 0 ? 1 : 0);
}
