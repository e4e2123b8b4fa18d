/* The element tables: which attribute of which element holds a URL, a list of URLs, an
 * event handler or style text, and the administrator's additions to them. Both engines ask
 * once per start tag (tag_rules_of) and once per attribute (attribute_kind); the answers
 * come from constant tables and, where the section adds places, from arrays built while
 * the configuration was read. */
#include <array>
#include <string.h>

#include "rewrite.h"

#include "apr_strings.h"

/* ---- the built-in rows ---------------------------------------------------------------- */

struct attr_place {
    const char *name;
    apr_size_t len;   /* of name: most names are told apart by it */
    int kind;
};

/* What the tables say of one element's start tag: its built-in attributes and those the
 * administrator added for it. */
struct tag_rules {
    const char *element;
    const attr_place *attrs;           /* ending at a null name; null: none built in */
    const apr_array_header_t *added;   /* const char *, or null */
};

#define END {nullptr, 0, 0}
#define PLACE(name, kind) {name, sizeof(name) - 1, kind}
static const attr_place a_attrs[] = {
    PLACE("href", VALUE_LINK), PLACE("ping", VALUE_URL_LIST), PLACE("xlink:href", VALUE_LINK), END};
static const attr_place applet_attrs[] = {PLACE("codebase", VALUE_LINK), END};
static const attr_place area_attrs[] = {
    PLACE("href", VALUE_LINK), PLACE("ping", VALUE_URL_LIST), END};
static const attr_place background_attrs[] = {PLACE("background", VALUE_LINK), END};
static const attr_place button_attrs[] = {PLACE("formaction", VALUE_LINK), END};
static const attr_place cite_attrs[] = {PLACE("cite", VALUE_LINK), END};
static const attr_place action_attrs[] = {PLACE("action", VALUE_LINK), END};
static const attr_place frame_attrs[] = {
    PLACE("src", VALUE_LINK), PLACE("longdesc", VALUE_LINK), END};
static const attr_place href_attrs[] = {PLACE("href", VALUE_LINK), END};
static const attr_place base_attrs[] = {PLACE("href", VALUE_BASE), END};
static const attr_place profile_attrs[] = {PLACE("profile", VALUE_LINK), END};
static const attr_place manifest_attrs[] = {PLACE("manifest", VALUE_LINK), END};
static const attr_place img_attrs[] = {PLACE("src", VALUE_LINK),
                                       PLACE("srcset", VALUE_SRCSET),
                                       PLACE("longdesc", VALUE_LINK),
                                       PLACE("usemap", VALUE_LINK),
                                       END};
static const attr_place input_attrs[] = {
    PLACE("src", VALUE_LINK), PLACE("formaction", VALUE_LINK), PLACE("usemap", VALUE_LINK), END};
static const attr_place link_attrs[] = {
    PLACE("href", VALUE_LINK), PLACE("imagesrcset", VALUE_SRCSET), END};
static const attr_place object_attrs[] = {PLACE("data", VALUE_LINK),
                                          PLACE("classid", VALUE_LINK),
                                          PLACE("codebase", VALUE_LINK),
                                          PLACE("usemap", VALUE_LINK),
                                          END};
static const attr_place script_attrs[] = {PLACE("src", VALUE_LINK), PLACE("for", VALUE_LINK), END};
static const attr_place source_attrs[] = {
    PLACE("src", VALUE_LINK), PLACE("srcset", VALUE_SRCSET), END};
static const attr_place src_attrs[] = {PLACE("src", VALUE_LINK), END};
static const attr_place svg_href_attrs[] = {
    PLACE("href", VALUE_LINK), PLACE("xlink:href", VALUE_LINK), END};
static const attr_place video_attrs[] = {
    PLACE("src", VALUE_LINK), PLACE("poster", VALUE_LINK), END};
/* A META's content by what the META says it is (meta_variant). */
static const attr_place refresh_attrs[] = {PLACE("content", VALUE_REFRESH), END};
static const attr_place whole_url_attrs[] = {PLACE("content", VALUE_LINK), END};
#undef PLACE
#undef END

/* By first letter, so that the index below can answer a lookup with a few entries. */
static constexpr tag_rules builtin_rows[] = {
    {"a", a_attrs, nullptr},
    {"applet", applet_attrs, nullptr},
    {"area", area_attrs, nullptr},
    {"audio", src_attrs, nullptr},
    {"base", base_attrs, nullptr},
    {"blockquote", cite_attrs, nullptr},
    {"body", background_attrs, nullptr},
    {"button", button_attrs, nullptr},
    {"del", cite_attrs, nullptr},
    {"embed", src_attrs, nullptr},
    {"form", action_attrs, nullptr},
    {"frame", frame_attrs, nullptr},
    {"head", profile_attrs, nullptr},
    {"html", manifest_attrs, nullptr},
    {"iframe", frame_attrs, nullptr},
    {"image", svg_href_attrs, nullptr},
    {"img", img_attrs, nullptr},
    {"input", input_attrs, nullptr},
    {"ins", cite_attrs, nullptr},
    {"link", link_attrs, nullptr},
    {"meta", nullptr, nullptr},
    {"object", object_attrs, nullptr},
    {"q", cite_attrs, nullptr},
    {"script", script_attrs, nullptr},
    {"source", source_attrs, nullptr},
    {"track", src_attrs, nullptr},
    {"use", svg_href_attrs, nullptr},
    {"video", video_attrs, nullptr},
};
static constexpr int builtin_count = sizeof(builtin_rows) / sizeof(builtin_rows[0]);

/* Where a reader knows each element's namespace (the html5 engine), an HTML element has only
 * HTML's links: an HTML a no xlink:href, and image and use are no HTML elements (a browser
 * reads <image> as an img). The svg elements that link hold href and xlink:href, math
 * elements no link at all. The rows above serve a reader that does not tell them apart. */
static const attr_place html_a_attrs[] = {
    {"href", 4, VALUE_LINK}, {"ping", 4, VALUE_URL_LIST}, {nullptr, 0, 0}};
static const tag_rules html_a_row = {"a", html_a_attrs, nullptr};

#define SVG_ROW(name) {name, svg_href_attrs, nullptr}
static const tag_rules svg_rows[] = {
    SVG_ROW("a"), SVG_ROW("animate"), SVG_ROW("animatemotion"), SVG_ROW("animatetransform"),
    SVG_ROW("cursor"), SVG_ROW("feimage"), SVG_ROW("filter"), SVG_ROW("image"),
    SVG_ROW("lineargradient"), SVG_ROW("mpath"), SVG_ROW("pattern"), SVG_ROW("radialgradient"),
    SVG_ROW("script"), SVG_ROW("set"), SVG_ROW("textpath"), SVG_ROW("tref"), SVG_ROW("use"),
};
#undef SVG_ROW

/* For each lower-case first letter, the rows that start with it: [first, end). */
static const struct letter_index {
    unsigned char first[26], end[26];
    constexpr letter_index() : first(), end()
    {
        for (int i = builtin_count - 1; i >= 0; i--) {
            int c = builtin_rows[i].element[0] - 'a';
            if (!end[c])
                end[c] = static_cast<unsigned char>(i + 1);
            first[c] = static_cast<unsigned char>(i);
        }
    }
} by_letter;

static inline const tag_rules *builtin_row(const char *element)
{
    unsigned int c = static_cast<unsigned char>(element[0]) - 'a';
    if (c >= 26)
        return nullptr;
    for (int i = by_letter.first[c]; i < by_letter.end[c]; i++)
        if (same_name(element + 1, builtin_rows[i].element + 1))
            return &builtin_rows[i];
    return nullptr;
}

/* ---- META ----------------------------------------------------------------------------- */

/* A META's content is a URL only where the META says so: a refresh, or an Open Graph
 * property that names the page's or a medium's URL. */
enum { META_OTHER = 0, META_REFRESH, META_URL, META_VARIANTS };

static const tag_rules meta_rows[META_VARIANTS] = {
    {"meta", nullptr, nullptr},
    {"meta", refresh_attrs, nullptr},
    {"meta", whole_url_attrs, nullptr},
};

static const char *const url_properties[] = {
    "og:url",   "og:image",     "og:image:url", "og:image:secure_url", "og:video",
    "og:video:url", "og:video:secure_url", "og:audio", "og:audio:url", "og:audio:secure_url",
    nullptr,
};

static int same_nocase(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return 0;
        if (!x)
            return 1;
    }
}

static int meta_variant(const char *const *attrs)
{
    if (!attrs)
        return META_OTHER;
    for (; attrs[0]; attrs += 2) {
        const char *name = attrs[0], *value = attrs[1];
        if (!value)
            continue;
        if (same_name(name, "http-equiv") && same_nocase(value, "refresh"))
            return META_REFRESH;
        /* Open Graph says "property"; many pages write "name", which readers accept. */
        if (same_name(name, "property") || same_name(name, "name"))
            for (const char *const *p = url_properties; *p; p++)
                if (same_nocase(value, *p))
                    return META_URL;
    }
    return META_OTHER;
}

/* ---- the administrator's rows ------------------------------------------------------- */

/* The rows of one element the administrator named: the built-in rows joined with the
 * added names, one per META variant (one only for other elements). */
struct added_row {
    const char *element;
    apr_array_header_t *names;
    tag_rules variant[META_VARIANTS];
};

static int in_array(const apr_array_header_t *names, const char *name)
{
    const char *const *elts = reinterpret_cast<const char *const *>(names->elts);
    for (int i = 0; i < names->nelts; i++)
        if (same_name(name, elts[i]))
            return 1;
    return 0;
}

static int push_name(apr_array_header_t *names, const char *name)
{
    if (in_array(names, name))
        return 0;
    *static_cast<const char **>(apr_array_push(names)) = name;
    return 1;
}

static added_places *places_of(apr_pool_t *pool, dir_conf *conf)
{
    if (!conf->places)
        conf->places = static_cast<added_places *>(apr_pcalloc(pool, sizeof(added_places)));
    return conf->places;
}

static added_row *find_row(const apr_array_header_t *rows, const char *element)
{
    if (!rows)
        return nullptr;
    added_row *elts = reinterpret_cast<added_row *>(rows->elts);
    for (int i = 0; i < rows->nelts; i++)
        if (same_name(element, elts[i].element))
            return &elts[i];
    return nullptr;
}

static added_row *new_row(apr_array_header_t *rows, const char *element,
                          apr_array_header_t *names)
{
    added_row *row = static_cast<added_row *>(apr_array_push(rows));
    row->element = element;
    row->names = names;
    const int is_meta = same_name(element, "meta");
    const tag_rules *builtin = is_meta ? nullptr : builtin_row(element);
    for (int v = 0; v < META_VARIANTS; v++) {
        const tag_rules *base = is_meta ? &meta_rows[v] : builtin;
        row->variant[v] = tag_rules{element, base ? base->attrs : nullptr, names};
    }
    return row;
}

int add_link_place(apr_pool_t *pool, dir_conf *conf, const char *element, const char *attribute)
{
    added_places *places = places_of(pool, conf);
    if (element[0] == '*' && !element[1]) {
        if (!places->every)
            places->every = apr_array_make(pool, 4, sizeof(const char *));
        return push_name(places->every, attribute);
    }
    if (!places->rows)
        places->rows = apr_array_make(pool, 4, sizeof(added_row));
    added_row *row = find_row(places->rows, element);
    if (!row)
        row = new_row(places->rows, element, apr_array_make(pool, 4, sizeof(const char *)));
    return push_name(row->names, attribute);
}

int add_event_place(apr_pool_t *pool, dir_conf *conf, const char *attribute)
{
    added_places *places = places_of(pool, conf);
    if (strcmp(attribute, "all") == 0) {
        int had = places->events_all;
        places->events_all = 1;
        return !had;
    }
    if (!places->events)
        places->events = apr_array_make(pool, 4, sizeof(const char *));
    return push_name(places->events, attribute);
}

/* A list of both sides' names; a side's own array where the other has none. */
static apr_array_header_t *merge_names(apr_pool_t *pool, apr_array_header_t *base,
                                       apr_array_header_t *add)
{
    if (!base || !base->nelts)
        return add;
    if (!add || !add->nelts)
        return base;
    apr_array_header_t *names = apr_array_copy(pool, add);
    const char *const *elts = reinterpret_cast<const char *const *>(base->elts);
    for (int i = 0; i < base->nelts; i++)
        push_name(names, elts[i]);
    return names;
}

static apr_array_header_t *merge_rows(apr_pool_t *pool, apr_array_header_t *base,
                                      apr_array_header_t *add)
{
    if (!base || !base->nelts)
        return add;
    if (!add || !add->nelts)
        return base;
    apr_array_header_t *rows = apr_array_make(pool, add->nelts + base->nelts, sizeof(added_row));
    const added_row *a = reinterpret_cast<const added_row *>(add->elts);
    for (int i = 0; i < add->nelts; i++) {
        const added_row *other = find_row(base, a[i].element);
        new_row(rows, a[i].element, other ? merge_names(pool, other->names, a[i].names)
                                          : a[i].names);
    }
    const added_row *b = reinterpret_cast<const added_row *>(base->elts);
    for (int i = 0; i < base->nelts; i++)
        if (!find_row(add, b[i].element))
            new_row(rows, b[i].element, b[i].names);
    return rows;
}

added_places *merge_places(apr_pool_t *pool, added_places *base, added_places *add)
{
    if (!base)
        return add;
    if (!add)
        return base;
    added_places *places = static_cast<added_places *>(apr_palloc(pool, sizeof(added_places)));
    places->rows = merge_rows(pool, base->rows, add->rows);
    places->every = merge_names(pool, base->every, add->every);
    places->events = merge_names(pool, base->events, add->events);
    places->events_all = base->events_all | add->events_all;
    return places;
}

/* ---- the names any row holds ------------------------------------------------------------- */

/* Every attribute name of the built-in rows, and the META attributes that say what its
 * content is or that promotion reads. */
static const char *const meta_names[] = {"http-equiv", "content", "name", "property", nullptr};

/* By length (names are shorter than 16) and first letter, so that most names no row holds
 * are told at once, and the few that share both compared byte by byte. */
static const struct row_names {
    uint32_t first[16];
    const char *by_len[16][8];
    int count[16];
    int every_long;   /* a row name of 16 bytes or more: every such name may matter */
} row_names = [] {
    struct row_names x {};
    auto add = [&x](const char *name) {
        size_t n = strlen(name);
        if (n >= 16 || name[0] < 'a' || name[0] > 'z' || x.count[n] == 8) {
            /* past what the index holds: the names of that length are all let through */
            if (n >= 16)
                x.every_long = 1;
            else
                x.count[n] = -1, x.first[n] = ~0u;
            return;
        }
        if (x.count[n] < 0)
            return;
        for (int i = 0; i < x.count[n]; i++)
            if (strcmp(x.by_len[n][i], name) == 0)
                return;
        x.by_len[n][x.count[n]++] = name;
        x.first[n] |= 1u << (name[0] - 'a');
    };
    for (const tag_rules &row : builtin_rows)
        if (row.attrs)
            for (const attr_place *a = row.attrs; a->name; a++)
                add(a->name);
    for (const tag_rules &row : meta_rows)
        if (row.attrs)
            for (const attr_place *a = row.attrs; a->name; a++)
                add(a->name);
    for (const char *const *m = meta_names; *m; m++)
        add(*m);
    return x;
}();

static inline int row_name(const char *name, apr_size_t len)
{
    if (len >= 16)
        return row_names.every_long;
    if (row_names.count[len] < 0)
        return 1;
    unsigned c = static_cast<unsigned char>(name[0]) - 'a';
    if (c >= 26 || !(row_names.first[len] & (1u << c)))
        return 0;
    for (int i = 0; i < row_names.count[len]; i++) {
        const char *row = row_names.by_len[len][i];
        apr_size_t k = 0;
        while (k < len && row[k] == name[k])
            k++;
        if (k == len)
            return 1;
    }
    return 0;
}

void attribute_filter_of(const filter_ctx *ctx, attribute_filter *f)
{
    const dir_conf *conf = ctx->conf;
    /* The section's own places and fixups: any name may (fixups reach every value). */
    f->every = conf->places || conf->fixups;
    f->rows = ctx->have_link_rules || conf->fix_meta;
    f->events = conf->map_scripts && ctx->have_event_rules;
    f->style = (conf->map_scripts && ctx->have_script_rules) || rewrites_styles(ctx);
}

int attribute_passes(const attribute_filter *f, const char *name, apr_size_t len)
{
    if (f->every)
        return 1;
    if (len == 0)
        return 0;
    if (f->events && len > 2 && name[0] == 'o' && name[1] == 'n')
        return 1;
    if (f->style && len == 5 && memcmp(name, "style", 5) == 0)
        return 1;
    return f->rows && row_name(name, len);
}

/* The element tables' names by first byte and length, as row_name tells them apart. */
static const std::array<uint32_t, 256> row_lengths = [] {
    std::array<uint32_t, 256> x{};
    for (int n = 1; n < 32; n++) {
        const int all = n >= 16 ? row_names.every_long : row_names.count[n] < 0;
        for (int c = 0; c < 256; c++) {
            const unsigned letter = static_cast<unsigned>(c) - 'a';
            if (all || (n < 16 && letter < 26 && (row_names.first[n] & (1u << letter))))
                x[c] |= 1u << n;
        }
    }
    return x;
}();

void attribute_filter_lengths(const attribute_filter *f, uint32_t lengths[256])
{
    if (f->every || !f->rows)
        memset(lengths, f->every ? 0xff : 0, 256 * sizeof(uint32_t));
    else
        memcpy(lengths, row_lengths.data(), 256 * sizeof(uint32_t));
    if (f->events)
        lengths['o'] |= ~0u << 3;
    if (f->style)
        lengths['s'] |= 1u << 5;
}

int attribute_may_matter(const filter_ctx *ctx, const char *name, apr_size_t len)
{
    attribute_filter f;
    attribute_filter_of(ctx, &f);
    return attribute_passes(&f, name, len);
}

/* ---- the lookups ------------------------------------------------------------------------ */

static const char *const event_attributes[] = {
    "onclick",   "ondblclick", "onmousedown", "onmouseup", "onmouseover",
    "onmousemove", "onmouseout", "onkeypress", "onkeydown", "onkeyup", nullptr,
};

/* The administrator's row of the element, if any (META's variants aside). */
static const tag_rules *added_rules(const filter_ctx *ctx, const char *element)
{
    const added_places *places = ctx->conf->places;
    added_row *added = places ? find_row(places->rows, element) : nullptr;
    return added ? &added->variant[META_OTHER] : nullptr;
}

const tag_rules *tag_rules_in(const filter_ctx *ctx, int ns, const char *element,
                              const char *const *attrs)
{
    if (!ctx->have_link_rules)
        return nullptr;
    if (ns == NS_HTML) {
        if (same_name(element, "image"))
            element = "img";
        else if (same_name(element, "use"))
            return added_rules(ctx, element);
        else if (same_name(element, "a") && !added_rules(ctx, element))
            return &html_a_row;
        return tag_rules_of(ctx, element, attrs);
    }
    if (const tag_rules *added = added_rules(ctx, element))
        return added;
    if (ns == NS_SVG)
        for (const tag_rules &row : svg_rows)
            if (same_name(element, row.element))
                return &row;
    return nullptr;
}

const tag_rules *tag_rules_of(const filter_ctx *ctx, const char *element,
                              const char *const *attrs)
{
    if (!ctx->have_link_rules)
        return nullptr;
    const tag_rules *row = builtin_row(element);
    int variant = META_OTHER;
    if (row && !row->attrs) {
        variant = meta_variant(attrs);
        row = &meta_rows[variant];
    }
    const added_places *places = ctx->conf->places;
    if (places && places->rows) {
        added_row *added = find_row(places->rows, element);
        if (added)
            return &added->variant[variant];
    }
    return row && row->attrs ? row : nullptr;
}

int attribute_in(const char *const *list, const char *name)
{
    for (; *list; list++)
        if (same_name(name, *list))
            return 1;
    return 0;
}

static int is_event_attribute(const added_places *places, const char *name)
{
    /* Every built-in event name starts "on": most attributes are passed over on their
     * first bytes. */
    if (name[0] == 'o' && name[1] == 'n' &&
        ((places && places->events_all) || attribute_in(event_attributes, name)))
        return 1;
    return places && places->events && in_array(places->events, name);
}

int attribute_kind(const filter_ctx *ctx, const tag_rules *tag, const char *name)
{
    return attribute_kind_len(ctx, tag, name, strlen(name));
}

/* Names of the lengths most rows hold are compared in place, without a call. */
static inline int same_bytes(const char *a, const char *b, apr_size_t n)
{
    switch (n) {
    case 3:
        return memcmp(a, b, 3) == 0;
    case 4:
        return memcmp(a, b, 4) == 0;
    case 6:
        return memcmp(a, b, 6) == 0;
    default:
        return memcmp(a, b, n) == 0;
    }
}

int attribute_kind_len(const filter_ctx *ctx, const tag_rules *tag, const char *name,
                       apr_size_t len)
{
    const added_places *places = ctx->conf->places;
    if (tag) {
        if (tag->attrs)
            for (const attr_place *a = tag->attrs; a->name; a++)
                if (a->len == len && same_bytes(name, a->name, len))
                    return a->kind;
        if (tag->added && in_array(tag->added, name))
            return VALUE_LINK;
    }
    if (ctx->have_link_rules && places && places->every && in_array(places->every, name))
        return VALUE_LINK;
    if (len == 5 && rewrites_styles(ctx) && same_name(name, "style"))
        return VALUE_STYLE;
    if (!ctx->conf->map_scripts)
        return VALUE_PLAIN;
    if (ctx->have_event_rules && is_event_attribute(places, name))
        return VALUE_EVENT;
    if (ctx->have_script_rules && same_name(name, "style"))
        return VALUE_STYLE;
    return VALUE_PLAIN;
}
