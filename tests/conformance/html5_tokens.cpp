// Conformance driver for the html5 tokenizer: reads cases from stdin, prints each one's
// tokens as one JSON line in the html5lib token format, and checks that the tokens and
// the raw bytes are the same whether the input is fed whole, cut in two at every byte,
// or fed a byte at a time.
//
// A case is a header line "STATE LAST_START_TAG FLAGS LENGTH" (LAST_START_TAG "-" for
// none; FLAGS a combination of x for XHTML, t for tree rules, w to feed the input whole
// only, for long pages, l for a hold limit of 24 bytes, or "-") followed by LENGTH bytes of input. The reply is
// {"tokens": [...], "starts": [[name, h5_state after], ...], "bad_splits": [cut, ...],
// "raw_ok": b, "protocol": "" or what went wrong}.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

void json_string(std::string &out, const char *s, size_t n)
{
    out += '"';
    for (size_t i = 0; i < n; i++) {
        // Unsigned, because where char is signed a byte such as 0xC3 would be negative and fall
        // into the control-character branch below.
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// What one run gathers through the sink callbacks, each of which gets it as its void pointer.
// Tokens and raw bytes are built separately, so that each can be compared on its own. A later
// problem overwrites an earlier one.
struct collector {
    std::string tokens;     // JSON array body
    std::string chars;      // pending character data
    std::string raw;
    std::string problem;
    std::string starts;     // [name, state after] of each start tag
    // The kind of the open markup construct, or -1 outside one; the callbacks take any value from
    // 0 up as open.
    int in_markup = -1;
    // Set once bytes of a tag have come through on_tag_bytes, until on_tag reports that tag.
    bool overflow_pending = false;
    bool first = true;

    void sep()
    {
        if (!first)
            tokens += ',';
        first = false;
    }
    // Joins the pending character data into one token. However many pieces the text arrived in,
    // "ab" and "a" then "b" give the same ["Character","ab"], so a cut inside text does not show
    // as a difference. It must run before another token is appended, and once more at the end of
    // the run.
    void flush_chars()
    {
        if (chars.empty())
            return;
        sep();
        tokens += "[\"Character\",";
        json_string(tokens, chars.data(), chars.size());
        tokens += ']';
        chars.clear();
    }
};

void on_text(void *u, int, const char *raw, size_t n)
{
    auto *c = static_cast<collector *>(u);
    if (c->in_markup >= 0)
        c->problem = "text inside markup";
    c->raw.append(raw, n);
}

// Feeds the character token only; the source bytes are added to raw by the callbacks that receive
// them, and adding them here would count them twice.
void on_chars(void *u, const char *s, size_t n)
{
    static_cast<collector *>(u)->chars.append(s, n);
}

void on_tag_bytes(void *u, const char *raw, size_t n)
{
    auto *c = static_cast<collector *>(u);
    c->overflow_pending = true;
    c->raw.append(raw, n);
}

void on_tag(void *u, const h5_tag *tag)
{
    auto *c = static_cast<collector *>(u);
    if (c->in_markup >= 0)
        c->problem = "tag inside markup";
    // A tag that comes without raw bytes must agree with on_tag_bytes on whether it overflowed.
    if (tag->overflowed != c->overflow_pending && tag->raw == nullptr)
        c->problem = "overflowed tag without its bytes";
    c->overflow_pending = false;
    // Without raw here, the tag's bytes were already appended by on_tag_bytes.
    if (tag->raw)
        c->raw.append(tag->raw, tag->raw_len);
    c->flush_chars();
    c->sep();
    if (!tag->end_tag) {
        if (!c->starts.empty())
            c->starts += ',';
        c->starts += '[';
        json_string(c->starts, tag->name, tag->name_len);
        c->starts += ',' + std::to_string(tag->text_after) + ']';
    }
    c->tokens += tag->end_tag ? "[\"EndTag\"," : "[\"StartTag\",";
    json_string(c->tokens, tag->name, tag->name_len);
    if (!tag->end_tag) {
        c->tokens += ",{";
        bool first = true;
        for (size_t i = 0; i < tag->attribute_count; i++) {
            const h5_attribute *a = &tag->attributes[i];
            // A repeated name would give the JSON object the same key twice, so attributes marked
            // as duplicates are left out.
            if (a->duplicate)
                continue;
            if (!first)
                c->tokens += ',';
            first = false;
            json_string(c->tokens, a->name, a->name_len);
            c->tokens += ':';
            json_string(c->tokens, a->value, a->value_len);
            // the offsets must frame the value as written
            if (tag->raw && (a->value_end < a->value_begin || a->value_end > tag->raw_len ||
                             a->name_end > tag->raw_len || a->name_begin > a->name_end))
                c->problem = "attribute offsets outside the tag";
        }
        c->tokens += '}';
        if (tag->self_closing)
            c->tokens += ",true";
    }
    c->tokens += ']';
}

void on_markup_begin(void *u, int kind)
{
    auto *c = static_cast<collector *>(u);
    if (c->in_markup >= 0)
        c->problem = "markup begins inside markup";
    c->in_markup = kind;
}

void on_markup_bytes(void *u, int kind, const char *raw, size_t n)
{
    auto *c = static_cast<collector *>(u);
    if (c->in_markup != kind)
        c->problem = "markup bytes outside their construct";
    c->raw.append(raw, n);
}

void on_markup_end(void *u, const h5_markup *m)
{
    auto *c = static_cast<collector *>(u);
    if (c->in_markup != m->kind)
        c->problem = "markup end without its begin";
    c->in_markup = -1;
    // Both comment kinds give the same "Comment" token.
    switch (m->kind) {
    case H5_COMMENT:
    case H5_BOGUS_COMMENT:
    case H5_PI:
        c->flush_chars();
        c->sep();
        c->tokens += m->kind == H5_PI ? "[\"PI\"," : "[\"Comment\",";
        json_string(c->tokens, m->data, m->data_len);
        c->tokens += ']';
        break;
    case H5_DOCTYPE: {
        c->flush_chars();
        c->sep();
        c->tokens += "[\"DOCTYPE\",";
        // A missing part is written as null and an empty one as "", which are different results.
        // Each part brings its own trailing comma, so the flag can follow directly: a doctype
        // named html without identifiers gives ["DOCTYPE","html",null,null,true].
        const auto part = [c](const char *s, size_t n) {
            if (s)
                json_string(c->tokens, s, n);
            else
                c->tokens += "null";
            c->tokens += ',';
        };
        part(m->doctype_name, m->doctype_name_len);
        part(m->public_id, m->public_id_len);
        part(m->system_id, m->system_id_len);
        // The token format's last field says whether the doctype is correct, the inverse of
        // force_quirks.
        c->tokens += m->force_quirks ? "false]" : "true]";
        break;
    }
    // Other kinds give no token and leave chars unflushed, so character data before, within and
    // after them joins into one token.
    default:
        break;
    }
}

// One run's outcome, with tokens and starts already closed into complete JSON arrays.
struct run_result {
    std::string tokens;
    std::string raw;
    std::string problem;
    std::string starts;
};

// Tokenizes the input with a fresh tokenizer and collector, so no run affects another. The cuts
// are ascending offsets no greater than the input's size: {2} on five bytes feeds 2, then 3. A
// limit of 0 keeps the default hold limit.
run_result run(const std::string &input, const std::vector<size_t> &cuts, int state,
               const char *last, bool xhtml, bool tree, size_t limit)
{
    collector c;
    h5_sink sink = {on_text, on_chars, on_tag, on_tag_bytes,
                    on_markup_begin, on_markup_bytes, on_markup_end};
    h5_options opt;
    h5_default_options(&opt);
    opt.decode_text = 1;
    opt.xhtml = xhtml;
    opt.tree_rules = tree;
    if (limit)
        opt.hold_limit = limit;
    h5_tokenizer *t = h5_create(&opt, &sink, &c);
    h5_set_state(t, state, last);
    size_t at = 0;
    for (size_t cut : cuts) {
        h5_feed(t, input.data() + at, cut - at);
        at = cut;
    }
    // The rest after the last cut: the whole input when there are no cuts, zero bytes when the cut
    // is at the end.
    h5_feed(t, input.data() + at, input.size() - at);
    h5_finish(t);
    h5_destroy(t);
    // Text at the end of the input has no following token to flush it.
    c.flush_chars();
    if (c.in_markup >= 0)
        c.problem = "markup left open";
    return {"[" + c.tokens + "]", c.raw, c.problem, "[" + c.starts + "]"};
}

}  // namespace

int main()
{
    char line[4096];
    // The next header must start right after the previous case's last input byte: a newline
    // between them would be read as a header of its own and end the program with status 2.
    while (fgets(line, sizeof line, stdin)) {
        int state = 0;
        char last[1024], flags[16];
        size_t len = 0;
        // The field widths leave room for the terminating NUL in last and flags.
        if (sscanf(line, "%d %1023s %15s %zu", &state, last, flags, &len) != 4) {
            fprintf(stderr, "bad case header: %s", line);
            return 2;
        }
        std::string input(len, '\0');
        if (len && fread(&input[0], 1, len, stdin) != len) {
            fprintf(stderr, "short input\n");
            return 2;
        }
        const char *last_tag = strcmp(last, "-") == 0 ? nullptr : last;
        bool xhtml = strchr(flags, 'x') != nullptr;
        bool tree = strchr(flags, 't') != nullptr;
        bool whole_only = strchr(flags, 'w') != nullptr;
        size_t limit = strchr(flags, 'l') ? 24 : 0;
        run_result whole = run(input, {}, state, last_tag, xhtml, tree, limit);
        std::string problem = whole.problem;
        std::string bad;
        // Both ends are included, so three bytes are cut at 0, 1, 2 and 3, which also tries an
        // empty first or last feed. Each cut tokenizes the whole input again, so the work grows
        // with the square of the length.
        for (size_t cut = 0; !whole_only && cut <= len; cut++) {
            run_result r = run(input, {cut}, state, last_tag, xhtml, tree, limit);
            // Raw bytes are held against the input itself, not against the whole run, so bytes
            // lost in every run are still reported.
            if (r.tokens != whole.tokens || r.raw != input || !r.problem.empty()) {
                if (!bad.empty())
                    bad += ',';
                bad += std::to_string(cut);
                // The first problem found is kept; a cut that only changes the tokens shows in
                // bad_splits alone.
                if (problem.empty())
                    problem = r.problem;
            }
        }
        std::vector<size_t> bytewise;
        // Cuts at 1 to len - 1 make every feed one byte long: three bytes give {1, 2}. Inputs of
        // zero or one byte need no cut.
        for (size_t i = 1; i < len; i++)
            bytewise.push_back(i);
        run_result r = whole_only ? whole : run(input, bytewise, state, last_tag, xhtml, tree, limit);
        if (r.tokens != whole.tokens || r.raw != input) {
            if (!bad.empty())
                bad += ',';
            // No cut has a negative offset, so -1 stands for the byte-at-a-time run.
            bad += "-1";
        }
        printf("{\"tokens\":%s,\"starts\":%s,\"bad_splits\":[%s],\"raw_ok\":%s,"
               "\"protocol\":",
               whole.tokens.c_str(), whole.starts.c_str(), bad.c_str(),
               whole.raw == input ? "true" : "false");
        std::string p;
        json_string(p, problem.data(), problem.size());
        printf("%s}\n", p.c_str());
        // Standard output to a pipe is normally buffered, and a caller that waits for each reply
        // before sending its next case would otherwise wait forever.
        fflush(stdout);
    }
    return 0;
}
