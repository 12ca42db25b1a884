SELECT id, clave, valor, json_type(valor) AS tipo, actualizada AS actualizada_ms
FROM nota
WHERE :buscar IS NULL OR clave LIKE '%' || :buscar || '%'
ORDER BY actualizada DESC, id DESC
LIMIT COALESCE(:limite, 100);
