use alpha::parser::{parse, parse_strict, ParseError};

#[test]
fn splits_on_whitespace() {
    assert_eq!(parse("foo bar  baz"), vec!["foo", "bar", "baz"]);
}

#[test]
fn empty_is_an_error() {
    assert_eq!(parse_strict("   "), Err(ParseError::Empty));
}

#[test]
fn keeps_unicode() {
    assert_eq!(parse("naïve café"), vec!["naïve", "café"]);
}
