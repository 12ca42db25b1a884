-- Un valor que ya es JSON se guarda tal cual; cualquier otro texto, como cadena JSON.
INSERT INTO nota (clave, valor, actualizada)
VALUES (
  trim(:clave),
  CASE WHEN json_valid(:valor) THEN :valor ELSE json_quote(:valor) END,
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
RETURNING id, clave, valor, actualizada AS actualizada_ms;
