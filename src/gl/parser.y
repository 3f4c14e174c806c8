/* Grammar of arithmetic expressions. Each action hands its work to the
   tree builders of parser.cpp; a false result abandons the parse. */

%require "3.2"
%define api.pure full
%define api.prefix {oc_expr_}
%define parse.error simple
%param {oc::ParseState* state}
%expect 0

%code requires {
#include "gl/parser_impl.h"
}

%code top {
/* The parse stack starts at 200 entries and doubles up to the bound. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
}

%code {
#include <cstring>

static_assert(YYMAXDEPTH == oc::parse_depth_max);

static int oc_expr_lex(OC_EXPR_STYPE* value, oc::ParseState* state) {
  return oc::parser_lex(&value->term, state);
}

/* Failures are reported by parse_node's null result and its reason, never
   printed. Bison gives up this way when the stack would pass YYMAXDEPTH. */
static void oc_expr_error(oc::ParseState* state, const char* message) {
  if (!strcmp(message, "memory exhausted")) state->too_deep = true;
}
}

%union {
  oc::Term term;
}

%token <term> NUM VAR FUNC
%token OR "||" AND "&&" EQ "==" NE "!=" LE "<=" GE ">="
%nterm <term> exp

/* Lowest first. */
%left '?' ':'
%left OR
%left AND
%left EQ NE
%left '<' LE '>' GE
%left '+' '-'
%left '*' '/'
%precedence UNARY
%right '^'

%%

input:
    exp                          { state->result = $1.node; }
  ;

exp:
    NUM                          { $$ = $1; }
  | VAR                          { $$ = $1; }
  | VAR '[' ']'                  { $$ = $1; }
  | VAR '[' exp ']'              { if (!oc::attach(state, $1, $3, {}, {}, &$$)) YYABORT; }
  | VAR '[' exp ',' exp ']'      { if (!oc::attach(state, $1, $3, $5, {}, &$$)) YYABORT; }
  | VAR '[' exp ',' exp ',' exp ']' { if (!oc::attach(state, $1, $3, $5, $7, &$$)) YYABORT; }
  | FUNC '(' exp ')'             { if (!oc::attach(state, $1, $3, {}, {}, &$$)) YYABORT; }
  | exp '+' exp                  { if (!oc::make_binary(state, '+', $1, $3, &$$)) YYABORT; }
  | exp '-' exp                  { if (!oc::make_binary(state, '-', $1, $3, &$$)) YYABORT; }
  | exp '*' exp                  { if (!oc::make_binary(state, '*', $1, $3, &$$)) YYABORT; }
  | exp '/' exp                  { if (!oc::make_binary(state, '/', $1, $3, &$$)) YYABORT; }
  | exp '^' exp                  { if (!oc::make_binary(state, '^', $1, $3, &$$)) YYABORT; }
  | exp '>' exp                  { if (!oc::make_binary(state, '>', $1, $3, &$$)) YYABORT; }
  | exp '<' exp                  { if (!oc::make_binary(state, '<', $1, $3, &$$)) YYABORT; }
  | exp LE exp                   { if (!oc::make_binary(state, 'L', $1, $3, &$$)) YYABORT; }
  | exp GE exp                   { if (!oc::make_binary(state, 'G', $1, $3, &$$)) YYABORT; }
  | exp EQ exp                   { if (!oc::make_binary(state, '=', $1, $3, &$$)) YYABORT; }
  | exp NE exp                   { if (!oc::make_binary(state, 'i', $1, $3, &$$)) YYABORT; }
  | exp OR exp                   { if (!oc::make_binary(state, 'O', $1, $3, &$$)) YYABORT; }
  | exp AND exp                  { if (!oc::make_binary(state, 'A', $1, $3, &$$)) YYABORT; }
  | '-' exp %prec UNARY          { if (!oc::make_unary(state, 'm', $2, &$$)) YYABORT; }
  | '+' exp %prec UNARY          { $$ = $2; }
  | exp '?' exp ':' exp          { if (!oc::make_conditional(state, $1, $3, $5, &$$)) YYABORT; }
  | '(' exp ')'                  { $$ = $2; }
  ;

%%
