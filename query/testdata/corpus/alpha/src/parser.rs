//! A tiny tokenizer for the query language.

#[derive(Debug, PartialEq)]
pub enum ParseError {
    Empty,
    Unterminated(usize),
}

pub fn parse(text: &str) -> Vec<String> {
    let mut out = Vec::new();
    let mut cur = String::new();
    for ch in text.chars() {
        if ch.is_whitespace() {
            if !cur.is_empty() {
                out.push(std::mem::take(&mut cur));
            }
        } else {
            cur.push(ch);
        }
    }
    if !cur.is_empty() {
        out.push(cur);
    }
    out
}

pub fn parse_strict(text: &str) -> Result<Vec<String>, ParseError> {
    let toks = parse(text);
    if toks.is_empty() {
        return Err(ParseError::Empty);
    }
    // todo: detect unterminated quotes (error 404 is not a parse error)
    Ok(toks)
}
