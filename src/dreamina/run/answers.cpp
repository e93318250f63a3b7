/*
 * Finds the tool's JSON answer in mixed output and turns failed runs into text for the user. Both
 * run functions prepare the home, compose a script and run it through Git Bash. A successful run
 * goes on to the JSON search, a failed one to a headline that may be explained from the login
 * state and is then rewritten. The readiness classifier later reads such rewritten texts, so their
 * wording and its phrase lists must change together. A submission differs in that an unclear
 * outcome is reported as possibly taken.
 */
#include "dreamina/run/answers.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/text_reader.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/run/lines.hpp"
#include "dreamina/runtime/update_check.hpp"
#include "net/paid_create.hpp"

namespace quorvane::dreamina {
namespace {

constexpr std::array<std::string_view, 5> kAnswerKeys{"submit_id", "gen_status", "result_json", "total_credit",
                                                      "user_id"};
// Array elements are tested against this list alone: {"user_id":7} is recognised, [{"user_id":7}]
// is not.
constexpr std::array<std::string_view, 3> kAnswerElementKeys{"submit_id", "gen_task_type", "gen_status"};

// The comparison is case-sensitive and the phrase lists are lower case, so callers pass lowered
// text.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    for (std::string_view needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

bool has_any_key(const codec::Json& object, std::span<const std::string_view> keys) {
    // Lets an array hold numbers or strings beside its objects; those elements simply do not
    // match.
    if (!object.is_object()) return false;
    for (std::string_view key : keys) {
        if (object.contains(key)) return true;
    }
    return false;
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        line = base::trim_unicode_white_space(line);
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

// The rewriting table: the first row whose test holds gives the text shown.
enum class Rewrite { Compliance, Membership, QrCode, CallbackPort, NotInstalled, LoginGuide, Unchanged };

// A test gets both forms of the text: the trimmed one for names whose case matters, the lowered
// one for the phrase lists. The lambdas capture nothing, so they convert to plain function
// pointers and the table can be constexpr.
struct RewriteRow {
    bool (*matches)(std::string_view trimmed, std::string_view lowered);
    Rewrite result;
};

constexpr std::array<std::string_view, 3> kQrCodeWords{"get_qrcode", "empty response body", "login qr code"};
constexpr std::array<std::string_view, 4> kPortWords{"callback server", "listen tcp", "port is already in use",
                                                     "bind:"};
constexpr std::array<std::string_view, 2> kNotFoundWords{"command not found", "is not recognized"};
// "login" alone is enough here, which makes this the broadest list. It also hits "login qr code"
// and the membership text, so its row has to stay last.
constexpr std::array<std::string_view, 6> kLoginWords{"credential", "unauthorized", "forbidden",
                                                      "login",      "config.toml",  "user_credit"};

// Order matters, as one text can satisfy several rows. "failed to get login QR code" holds both
// "login qr code" and "login"; it gets the QR text only because that row comes before the login
// guide.
constexpr std::array<RewriteRow, 6> kRewriteRows{{
    {[](std::string_view t, std::string_view) { return t.find("AigcComplianceConfirmationRequired") != t.npos; },
     Rewrite::Compliance},
    {[](std::string_view t, std::string_view) { return is_dreamina_membership_failure(t); }, Rewrite::Membership},
    {[](std::string_view, std::string_view l) { return contains_any(l, kQrCodeWords); }, Rewrite::QrCode},
    {[](std::string_view, std::string_view l) { return contains_any(l, kPortWords); }, Rewrite::CallbackPort},
    {[](std::string_view, std::string_view l) { return contains_any(l, kNotFoundWords); }, Rewrite::NotInstalled},
    {[](std::string_view, std::string_view l) { return contains_any(l, kLoginWords); }, Rewrite::LoginGuide},
}};

constexpr std::array<std::string_view, 2> kGitBashWords{"git bash was not found",
                                                        "failed to launch git bash for dreamina"};
// The first phrase is the opening of dreamina_not_installed_text in lower case, which is how a
// rewritten text is still recognised as CliMissing.
constexpr std::array<std::string_view, 3> kCliMissingWords{"dreamina cli was not found", "command not found",
                                                           "is not recognized"};
// The first phrase matches the opening of the login guide. A bare "login" is not listed: "Please
// login" is Unknown as it stands, but once friendly_dreamina_error has wrapped it in the guide it
// is LoginRequired.
constexpr std::array<std::string_view, 12> kLoginRequiredWords{"dreamina cli is not ready",
                                                               "dreamina login",
                                                               "credential",
                                                               "unauthorized",
                                                               "forbidden",
                                                               "user_credit",
                                                               "get_qrcode",
                                                               "empty response body",
                                                               "login qr code",
                                                               "callback server",
                                                               "listen tcp",
                                                               "port is already in use"};

struct ReadinessRow {
    bool (*matches)(std::string_view text, std::string_view lowered);
    DreaminaCliReadiness code;
};

// CliMissing must precede LoginRequired, because the text for a missing tool also tells the user
// to run `dreamina login` and `dreamina user_credit`, and both phrases are on the login list.
constexpr std::array<ReadinessRow, 4> kReadinessRows{{
    {[](std::string_view, std::string_view l) { return contains_any(l, kGitBashWords); },
     DreaminaCliReadiness::GitBashMissing},
    {[](std::string_view t, std::string_view) { return is_dreamina_membership_failure(t); },
     DreaminaCliReadiness::MembershipRequired},
    {[](std::string_view, std::string_view l) { return contains_any(l, kCliMissingWords); },
     DreaminaCliReadiness::CliMissing},
    {[](std::string_view, std::string_view l) { return contains_any(l, kLoginRequiredWords); },
     DreaminaCliReadiness::LoginRequired},
}};

}  // namespace

DreaminaCliStatus new_dreamina_cli_status(DreaminaCliReadiness code, std::string message,
                                          std::optional<std::string> detail) {
    // `ready` is derived from the code, so a status built here cannot have the two disagree.
    return {code == DreaminaCliReadiness::Ready, code, std::move(message), std::move(detail)};
}

bool is_recognised_dreamina_answer(const codec::Json& value) {
    if (value.is_object()) return has_any_key(value, kAnswerKeys);
    if (!value.is_array()) return false;
    for (const codec::Json& element : value) {
        if (has_any_key(element, kAnswerElementKeys)) return true;
    }
    return false;
}

std::optional<codec::Json> extract_dreamina_json(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    // Every opening bracket is a possible start, and a failed candidate moves the search on by one
    // character. In `[info] {"submit_id":"a1"}` the bracket at 0 yields no recognised answer and
    // the brace at 7 does. Nested values get their turn too: {"data":{"user_id":7}} gives the
    // inner object at 8, since the outer one has none of the keys.
    for (std::size_t at = 0; at < trimmed.size(); ++at) {
        if (trimmed[at] != '{' && trimmed[at] != '[') continue;
        // One value from here; whatever follows it does not matter. Its
        // extent is found first, so its tree is counted before it is built.
        const std::string_view rest = trimmed.substr(at);
        // The reader stops just past the value, so its position minus the start of `rest` is the
        // value's length.
        codec::TextReader reader(rest);
        if (!reader.skip_value()) continue;
        auto value = codec::parse_json_counted(rest.substr(0, static_cast<std::size_t>(reader.at() - rest.data())));
        // Valid JSON that is not an answer, such as a logged object, does not end the search.
        if (value && is_recognised_dreamina_answer(*value)) return std::move(*value);
    }
    return std::nullopt;
}

std::optional<std::string> first_nonempty_output_line(std::string_view stdout_text, std::string_view stderr_text) {
    // Standard error is asked first, although it is the second parameter; standard output supplies
    // the line only when the other stream is blank.
    if (auto line = first_nonempty_line(stderr_text)) return line;
    return first_nonempty_line(stdout_text);
}

bool is_generic_cli_failure(std::string_view text) {
    const std::string lowered = base::ascii_lower_trimmed(text);
    // The whole text has to match: "Error" is generic, "Error: timeout" is not. The second literal
    // is the lower-case form of the fallback headline in dreamina_failed_call_text and must stay
    // equal to it.
    return lowered == "error" || lowered == "dreamina cli failed.";
}

// Narrower than the login row of the rewriting table: a bare "login" or "config.toml" does not
// count, so such a headline is not explained from the login state on this ground.
bool looks_like_login_failure(std::string_view text) {
    static constexpr std::array<std::string_view, 10> kWords{
        "dreamina login", "login qr code", "credential",          "unauthorized",    "forbidden",
        "user_credit",    "get_qrcode",    "empty response body", "callback server", "listen tcp"};
    return contains_any(base::ascii_lower_trimmed(text), kWords);
}

// The longer Chinese phrase is enough by itself. The shorter one, which it contains, needs
// "Dreamina CLI" beside it in exactly that case, and the English phrase needs the tool's name in
// either case. kMembershipFailureText passes the English test, so the classifier still recognises
// it after rewriting.
bool is_dreamina_membership_failure(std::string_view text) {
    if (text.find("即梦高级会员") != std::string_view::npos) return true;
    if (text.find("高级会员") != std::string_view::npos && text.find("Dreamina CLI") != std::string_view::npos) {
        return true;
    }
    const std::string lowered = base::ascii_lower(text);
    return lowered.find("premium member") != std::string::npos && lowered.find("dreamina cli") != std::string::npos;
}

std::string dreamina_not_installed_text() {
    return "Dreamina CLI was not found. Install it first with `curl -fsSL " + dreamina_cli_endpoint() +
           " | bash`, then run `dreamina login` and verify with `dreamina user_credit`.";
}

// Meant for one pass over a text: the QR and login rewrites contain their own trigger words, so a
// second pass would wrap them again. The texts for compliance, membership and a missing tool
// replace the original, and the other rewrites quote it at the end. For example, "bash: dreamina:
// command not found" passes the first four rows and becomes the installation text. Blank input
// matches no row and comes back empty.
std::string friendly_dreamina_error(std::string_view text) {
    const std::string trimmed(base::trim_unicode_white_space(text));
    const std::string lowered = base::ascii_lower(trimmed);
    Rewrite rewrite = Rewrite::Unchanged;
    for (const RewriteRow& row : kRewriteRows) {
        if (row.matches(trimmed, lowered)) {
            rewrite = row.result;
            break;
        }
    }
    switch (rewrite) {
        case Rewrite::Compliance:
            return "This Dreamina model requires a one-time authorization on the Dreamina web site before retrying.";
        case Rewrite::Membership: return std::string(kMembershipFailureText);
        case Rewrite::QrCode:
            return "Dreamina could not fetch the official login QR code. Retry the QR login after a short wait. "
                   "Original error: " +
                   trimmed;
        case Rewrite::CallbackPort:
            return "Dreamina could not start the local login callback server because the port is already in use. "
                   "Retry the QR login after old Dreamina or Chrome login processes are closed. Original error: " +
                   trimmed;
        case Rewrite::NotInstalled: return dreamina_not_installed_text();
        case Rewrite::LoginGuide:
            return "Dreamina CLI is not ready. Run `dreamina login` first. For headless auth, run `dreamina login "
                   "--headless`, then poll with `dreamina login checklogin --device_code=<device_code> --poll=30`. "
                   "After "
                   "login, verify with `dreamina user_credit`. You can also check `~/.dreamina_cli/config.toml` and "
                   "`~/.dreamina_cli/credential.json`. Original error: " +
                   trimmed;
        case Rewrite::Unchanged: break;
    }
    return trimmed;
}

// Rows are tried in order and the first match decides; blank text matches none and is Unknown.
DreaminaCliReadiness classify_dreamina_readiness(std::string_view text) {
    const std::string lowered = base::ascii_lower_trimmed(text);
    for (const ReadinessRow& row : kReadinessRows) {
        if (row.matches(text, lowered)) return row.code;
    }
    return DreaminaCliReadiness::Unknown;
}

namespace {

// The tool's answer, read from its standard output, else from both streams.
std::optional<codec::Json> answer_of(const DreaminaCommandOutput& output) {
    if (auto answer = extract_dreamina_json(output.stdout_text)) return answer;
    // Covers an answer written to standard error. The newline keeps the end of one stream from
    // running into the start of the other.
    return extract_dreamina_json(output.stdout_text + "\n" + output.stderr_text);
}

std::string unparseable_text(const DreaminaCommandOutput& output) {
    return "Dreamina CLI did not return parseable JSON. stdout=" + output.stdout_text + " stderr=" + output.stderr_text;
}

}  // namespace

base::Result<codec::Json> run_dreamina_json_command(const DreaminaContext& context,
                                                    const std::filesystem::path& workspace,
                                                    std::span<const std::string> args, const DreaminaToolPaths& tools,
                                                    std::chrono::milliseconds timeout) {
    // The home comes first because both the script and the run need it; a failure in either macro
    // returns its error at once.
    ASSIGN_OR_RETURN(const DreaminaHomeLayout home, prepare_dreamina_home(workspace));
    const std::string script = compose_dreamina_command(context, tools, home, args);
    ASSIGN_OR_RETURN(const DreaminaCommandOutput output,
                     run_git_bash_script(context, tools, workspace, home, script, timeout));
    if (output.success) {
        if (auto answer = answer_of(output)) return std::move(*answer);
        // A successful exit is not enough: without a recognised answer the call fails, and the
        // text shows both streams in full.
        return std::unexpected(unparseable_text(output));
    }
    return std::unexpected(dreamina_failed_call_text(workspace, args, output));
}

base::Result<codec::Json> run_dreamina_submit_command(const DreaminaContext& context,
                                                      const std::filesystem::path& workspace,
                                                      std::span<const std::string> args,
                                                      const DreaminaToolPaths& tools) {
    ASSIGN_OR_RETURN(const DreaminaHomeLayout home, prepare_dreamina_home(workspace));
    const std::string script = compose_dreamina_command(context, tools, home, args);
    // An error returned by this step is passed on as it is, without the wording for a task that
    // may have been taken.
    ASSIGN_OR_RETURN(const DreaminaCommandOutput output,
                     run_git_bash_submission(context, tools, workspace, home, script));
    // Once the tool ran, only its own answer tells whether it sent the task:
    // a run cut short, or an answer that cannot be read, may follow a sent one.
    if (output.cut_short) {
        // This case is handled before `success` is looked at, so a cut-short run is never judged
        // by its exit or its partial output. That output only adds a quoted first line to the
        // reason.
        std::string why = *output.cut_short;
        if (auto said = first_nonempty_output_line(output.stdout_text, output.stderr_text))
            why += " after it wrote \"" + *said + "\"";
        return std::unexpected(net::create_may_have_been_taken(kDreaminaSubmissionWhat, why));
    }
    if (output.success) {
        if (auto answer = answer_of(output)) return std::move(*answer);
        return std::unexpected(net::create_may_have_been_taken(kDreaminaSubmissionWhat, unparseable_text(output)));
    }
    // Here the tool ended by itself and reported failure, so the text is that of an ordinary
    // failed call.
    return std::unexpected(dreamina_failed_call_text(workspace, args, output));
}

std::string dreamina_failed_call_text(const std::filesystem::path& workspace, std::span<const std::string> args,
                                      const DreaminaCommandOutput& output) {
    // With both streams blank the fallback is itself a generic failure, so the login state is
    // consulted below.
    std::string headline =
        first_nonempty_output_line(output.stdout_text, output.stderr_text).value_or("Dreamina CLI failed.");
    // The emptiness test guards front(), which needs at least one argument.
    const bool credit_check = !args.empty() && base::iequals_ascii(args.front(), "user_credit");
    if (credit_check || is_generic_cli_failure(headline) || looks_like_login_failure(headline)) {
        // Explaining comes before rewriting, so the rewriting table judges the explained text and
        // not the bare headline.
        headline = explain_dreamina_login_failure(workspace, headline);
    }
    return friendly_dreamina_error(headline);
}

}  // namespace quorvane::dreamina
