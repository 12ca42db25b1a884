-- Con mezclar = 1 se combina con lo que ya había (JSON merge patch: las claves
-- que se pasan se reemplazan y una clave con null se borra); si no, se reemplaza.
-- Un texto que no es JSON se deja pasar tal cual para que lo rechace la regla.
UPDATE minegocio_filas
SET datos = CASE
              WHEN :mezclar = 1 AND json_valid(:datos) THEN json_patch(datos, :datos)
              ELSE :datos
            END
WHERE id = :id
RETURNING id, datos;
