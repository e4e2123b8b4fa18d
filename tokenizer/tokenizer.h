/* A streaming HTML tokenizer that reads a body as a browser's tokenizer does, and hands
 * every input byte back exactly once, in order, as raw bytes: an engine that copies all it
 * is given reproduces the input byte for byte, and changes only what it chooses to.
 *
 * Input: a body's bytes as the back-end sent them, in a charset whose bytes below 0x80 are
 * the ASCII characters alone (UTF-8, windows-125x, ISO-8859-x, KOI8, Shift_JIS, EUC-*, GBK,
 * Big5...; html5/charset.cpp decides, and sends UTF-16, UTF-32, ISO-2022 and UTF-7 pages to
 * the libxml2 engine). Markup is read from its ASCII bytes; every other byte is carried as it
 * came. What the tokenizer writes itself, into decoded values, data and chars(), is UTF-8: a
 * resolved character reference, the U+FFFD for a NUL. Decoded output is therefore UTF-8 only
 * where the page is; in another charset it holds the page's bytes beside UTF-8 ones, and a
 * reader that writes a decoded value back must tell them apart (the html5 engine writes the
 * UTF-8 characters of such a value as numeric references). Where decoded output is cut
 * (chars() at the end of a feed, data at hold_limit), the cut keeps a UTF-8 sequence whole.
 *
 * The tokenizer never depends on the host: plain C++ and stdint, so tests and fuzzers drive
 * it alone.
 *
 * Streaming: h5_feed() any number of times, then h5_finish(). The tokenizer holds only the
 * construct it is inside: a tag being read (bounded by hold_limit), the few bytes after
 * '<' it must see before it knows what they start ("<!DOCTYP", "<![CDATA"), an end-tag
 * candidate in raw text ("</scr", never longer than the element's name), a "]]" in a CDATA
 * section, and the name of a character reference being decoded. Comments, DOCTYPEs and
 * text stream as they come. What comes out never depends on where the input is cut, apart
 * from text runs and markup_bytes() pieces, which may be split at any point.
 *
 * Where bytes go (each byte goes to exactly one of these):
 *   text()        runs of character data, raw, with the kind of text they are;
 *   tag()         a whole start or end tag, raw bytes '<' .. '>' as they came;
 *   tag_bytes()   the bytes of a tag that outgrew hold_limit (then tag() has raw == null);
 *   markup_bytes() the raw bytes of comments, bogus comments, DOCTYPEs, CDATA delimiters
 *                 and XHTML processing instructions, between markup_begin() and
 *                 markup_end().
 *
 * Tree knowledge (options.tree_rules, on in the module): after a start tag the tokenizer
 * switches to the state a browser's tree builder would put it in:
 *   title, textarea -> RCDATA; style, xmp, iframe, noembed, noframes, noscript -> RAWTEXT
 *   (scripting is taken as enabled); script -> script data; plaintext -> PLAINTEXT, for
 *   good. Inside svg and math (a stack of open foreign elements) none of these switch, and
 *   CDATA sections are read as such; the HTML integration points (svg foreignObject, desc,
 *   title; annotation-xml with encoding text/html or application/xhtml+xml; mi, mo, mn,
 *   ms, mtext) hold HTML again; the start tags a browser closes foreign content for (b,
 *   big, blockquote, body, br, center, code, dd, div, dl, dt, em, embed, h1-h6, head, hr, i,
 *   img, li, listing, menu, meta, nobr, ol, p, pre, ruby, s, small, span, strong, strike,
 *   sub, sup, table, tt, u, ul, var, font with color, face or size) and the end tags br
 *   and p pop it. A select's content is read as other HTML content is, as current
 *   browsers read it (raw-text elements and foreign content inside it included). An
 *   <image> start tag is an img outside foreign content (no state of its own).
 * Outside foreign content it follows the HTML elements open (a stack of their names, 128
 *   deep, counted beyond), with the implied ends common pages rely on (a block closes an
 *   open p, an li the li before it, a cell or row the one before it, a row or cell straight
 *   in a table its section), the form that leaves the stack at </form>, the adoption of
 *   formatting elements. Inside foreign content it keeps a stack of the elements opened
 *   there (HTML ones inside integration points too, up to 1024 deep, counted beyond), and
 *   an end tag closes what a browser's "any other end tag" rule closes; one that matches
 *   nothing open there is read by the HTML rules against the elements open outside: it
 *   ends all foreign content where its element is open in the scope those rules look in
 *   (or where the stack cannot say, past its depth), and is ignored elsewhere.
 * What it does not model: the rest of tree construction: frameset documents (a browser
 *   ignores most start tags in and after a frameset: <plaintext> there still switches
 *   here), template contents, elements a browser reopens (formatting elements closed by
 *   another element's tag: an end tag of one of those is taken to end foreign content),
 *   foster parenting, and the noscript-in-head reading of a scripting-disabled browser.
 *   Checked against a browser-model tree builder on the html5lib tree-construction
 *   inputs: the state after every start tag agrees except three frameset cases.
 *
 * XHTML mode (options.xhtml, for application/xhtml+xml): read by XML's rules as a browser
 * reads them: CDATA sections anywhere (their content is text), comments end only at "-->",
 * processing instructions "<?" .. "?>", no element holds raw text, names keep their case
 * (tag and attribute name as written, lname lower-cased; duplicates compared as written),
 * tabs and line ends in attribute values read as spaces, and no tree knowledge applies.
 * Character references are resolved by the HTML table, as a browser's XML reader knows
 * the XHTML entities.
 *
 * Memory: buffers grow and are reused; nothing is allocated per byte or per attribute in
 * steady state. A tag overflows when its raw bytes, or its attribute records and values,
 * outgrow hold_limit: a question of its bytes alone, never of where the feeds cut it.
 * Comment and DOCTYPE data keep their first hold_limit bytes (whole characters; truncated
 * is set). If a buffer cannot grow, a tag is treated as overflowed and other data as
 * truncated: no byte of the input is ever lost.
 */
#ifndef VELMARK_HTML5_TOKENIZER_H
#define VELMARK_HTML5_TOKENIZER_H

#include <stddef.h>
#include <stdint.h>

/* Kinds of character data handed to text(). */
enum h5_text_kind {
    H5_TEXT_DATA = 0,   /* ordinary content (character references not decoded) */
    H5_TEXT_RCDATA,     /* title, textarea content */
    H5_TEXT_RAWTEXT,    /* style, xmp, iframe, noembed, noframes, noscript content */
    H5_TEXT_SCRIPT,     /* script content, escaped and double-escaped parts included */
    H5_TEXT_PLAINTEXT,  /* everything after <plaintext> */
    H5_TEXT_CDATA,      /* content of a CDATA section */
    H5_TEXT_DROPPED     /* bytes a browser drops: "</>", a tag cut by the end of input */
};

/* Tokenizer states that a caller may set (h5_set_state) and that tags report in
 * text_after. */
enum h5_state {
    H5_STATE_DATA = 0,
    H5_STATE_RCDATA,
    H5_STATE_RAWTEXT,
    H5_STATE_SCRIPT_DATA,
    H5_STATE_PLAINTEXT,
    H5_STATE_CDATA_SECTION
};

/* How an attribute's value was written. */
enum h5_quote {
    H5_NO_VALUE = 0,    /* name only: value is "" */
    H5_UNQUOTED,
    H5_DOUBLE,          /* "..." */
    H5_SINGLE           /* '...' */
};

struct h5_attribute {
    const char *name;       /* HTML: lower-cased; XHTML: as written. NUL-terminated */
    const char *lname;      /* lower-cased (the same pointer as name in HTML) */
    size_t name_len;
    const char *value;      /* as the browser reads it, NUL-terminated: references resolved,
                               NUL -> U+FFFD, CR LF -> LF (XHTML: tab, line end -> space) */
    size_t value_len;
    size_t name_begin;      /* offsets in the tag's raw bytes of the name as written */
    size_t name_end;
    size_t value_begin;     /* offsets of the value as written, without quotes */
    size_t value_end;       /*   (both at the name's end when there is no value) */
    int quote;              /* h5_quote */
    int duplicate;          /* the name appeared earlier in this tag: a browser drops it */
};

/* The namespace of a foreign element a start tag makes (h5_tag.foreign). */
enum { H5_FOREIGN_SVG = 1, H5_FOREIGN_MATH = 2 };

struct h5_tag {
    int end_tag;            /* 1 for </name ...> */
    const char *raw;        /* '<' .. '>' as they came; null when overflowed */
    size_t raw_len;
    const char *name;       /* HTML: lower-cased; XHTML: as written. NUL-terminated */
    const char *lname;      /* lower-cased */
    size_t name_len;
    int self_closing;       /* ended with "/>" */
    int overflowed;         /* outgrew hold_limit: bytes went to tag_bytes(), no attributes */
    const h5_attribute *attributes;
    size_t attribute_count; /* end tags report theirs too (a browser drops them) */
    int foreign;            /* tree knowledge on: a start tag that makes an svg element
                               (H5_FOREIGN_SVG) or a math one (H5_FOREIGN_MATH), an end
                               tag read by the rules of foreign content (nonzero) */
    int text_after;         /* h5_state the tokenizer reads the following bytes in (an
                               overflowed tag's too: its name and the attributes that
                               matter are still read) */
};

/* Constructs reported by markup_begin / markup_bytes / markup_end. */
enum h5_markup_kind {
    H5_COMMENT = 0,     /* <!-- .. --> (and its abrupt forms) */
    H5_BOGUS_COMMENT,   /* <? .. >, </3 .. >, <!x .. > (HTML mode) */
    H5_DOCTYPE,         /* <!DOCTYPE .. > */
    H5_CDATA_OPEN,      /* "<![CDATA[" ; content follows as H5_TEXT_CDATA */
    H5_CDATA_CLOSE,     /* "]]>" (empty when the input ended inside the section) */
    H5_PI               /* XHTML: <? .. ?> */
};

struct h5_markup {
    int kind;               /* h5_markup_kind */
    int eof;                /* cut by the end of input */
    /* Comment, bogus comment and PI text, decoded as a browser reads it (NUL -> U+FFFD,
     * CR LF -> LF); its first hold_limit bytes are kept: truncated says more were there. */
    const char *data;
    size_t data_len;
    int truncated;
    /* DOCTYPE: each part is null when missing. Name lower-cased. */
    const char *doctype_name;
    size_t doctype_name_len;
    const char *public_id;
    size_t public_id_len;
    const char *system_id;
    size_t system_id_len;
    int force_quirks;
};

/* Every callback may be null. All are called synchronously from h5_feed / h5_finish;
 * pointers handed to them are valid until they return. */
struct h5_sink {
    void (*text)(void *user, int kind, const char *raw, size_t n);
    /* Decoded mode only: character data as a browser reads it (references resolved, NUL
     * replaced or dropped as the state demands): UTF-8 where the page is (see Input above).
     * Not split in the middle of a UTF-8 sequence. */
    void (*chars)(void *user, const char *utf8, size_t n);
    void (*tag)(void *user, const h5_tag *tag);
    /* Raw bytes of an overflowed tag, in order; its tag() call follows at its '>'.
     * A tag cut by the end of input after it overflowed gets no tag() call. */
    void (*tag_bytes)(void *user, const char *raw, size_t n);
    void (*markup_begin)(void *user, int kind);
    void (*markup_bytes)(void *user, int kind, const char *raw, size_t n);
    void (*markup_end)(void *user, const h5_markup *m);
};

struct h5_options {
    int xhtml;              /* read by XML's rules, see above */
    int tree_rules;         /* switch states by tree knowledge (default 1) */
    int decode_text;        /* call chars() with decoded character data (default 0) */
    size_t hold_limit;      /* most bytes of one tag held, and of one comment's data kept
                               (default 16 MiB) */
    int vector_bytes;       /* the most bytes looked at in one vector operation: 0 (the
                               default) as many as the processor can, else 16, 32 or 64
                               (so that tests read every way the processor has) */
};

struct h5_tokenizer;

/* Defaults: HTML, tree rules on, text not decoded, 16 MiB. */
void h5_default_options(h5_options *opt);

/* Null if memory could not be had. The sink is copied. */
h5_tokenizer *h5_create(const h5_options *opt, const h5_sink *sink, void *user);
void h5_destroy(h5_tokenizer *t);

void h5_feed(h5_tokenizer *t, const char *bytes, size_t n);
/* End of input: whatever is held is delivered (an unterminated tag as H5_TEXT_DROPPED,
 * a comment or DOCTYPE with eof set). */
void h5_finish(h5_tokenizer *t);

/* Before the first byte: start in the given h5_state, as if the last start tag had been
 * last_start_tag (may be null): what the tokenizer tests set. */
void h5_set_state(h5_tokenizer *t, int state, const char *last_start_tag);

/* Quiet: for a sink that copies what it is not told about. While on, end tags and start
 * tags without attributes that leave the tokenizer in the data state are not reported
 * through tag(); their raw bytes and the text around them go to text() as one run of kind
 * H5_TEXT_DATA, whatever kinds of text it holds, handed on before anything else is
 * reported and at the end of each feed. Every byte still goes to exactly one callback, in
 * order. The sink may turn it on or off at any time, from its callbacks too (a run held
 * back goes out first). Off by default. */
void h5_set_quiet(h5_tokenizer *t, int on);

/* While quiet, wanted(user, name, len) is asked of each attribute's name (lower-cased, not
 * NUL-terminated) when the name ends, unless the tree knowledge reads that attribute
 * itself (color, face, size, encoding); an attribute it does not want is read but neither
 * recorded nor counted against the hold limit: the tag reports the others, and a tag
 * left with none is quiet as one without attributes. The answer must depend on the name
 * alone. Null (the default) wants every attribute. */
void h5_set_attribute_filter(h5_tokenizer *t,
                             int (*wanted)(void *user, const char *name, size_t len));
/* What the filter may want, told ahead: bit n of lengths[c] (n < 32) clear means that no
 * name of n bytes beginning with c is wanted, and such a name is passed over without asking
 * it. The table is copied. h5_set_attribute_filter sets every bit again. */
void h5_set_attribute_lengths(h5_tokenizer *t, const uint32_t lengths[256]);

/* Keys: texts that any value the filter's reader could change must hold. While quiet, with
 * a filter and keys set, a start tag whose bytes hold none of the keys (ASCII letters in
 * either case) and no character reference that may read as a byte of one may be handed on
 * as text even when the filter wants some of its attributes: none of its values, as a
 * browser reads them, holds a key. At most
 * H5_MAX_KEYS, each of 1 to H5_KEY_BYTES bytes from '!' to '~' (a longer one is looked for
 * by its first H5_KEY_BYTES); anything else sets no keys and returns 0. With count 0, no
 * tag holds a key; null keys take them away. The texts are copied. */
#define H5_MAX_KEYS 8
#define H5_KEY_BYTES 32
int h5_set_keys(h5_tokenizer *t, const char *const *keys, const size_t *lens, size_t count);

/* The state the next byte is read in (for tests and the engine's checks). */
int h5_current_state(const h5_tokenizer *t);

#endif
